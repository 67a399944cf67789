package com.drel.qibrane;

public class DirectoryEnumeration {
    public long _nativePtr;
    public DirectoryEnumeration() {}
    public DirectoryEnumeration(long p) { _nativePtr = p; }
    public void nativeClose() { _nativePtr = 0; }
    public native boolean next();
    public native com.drel.qibrane.DirNameEntry getName();
    public native com.drel.qibrane.Attributes getAttributes();
    public native void close(long a0);
    public native void append(com.drel.qibrane.DirNameEntry a0, com.drel.qibrane.Attributes a1, com.drel.qibrane.Acl a2);
    public native com.drel.qibrane.Acl getAcl();
}
