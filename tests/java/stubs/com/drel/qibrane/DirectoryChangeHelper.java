package com.drel.qibrane;

public class DirectoryChangeHelper {
    public long nativePtr;
    public DirectoryChangeHelper(long nativePtr) { this.nativePtr = nativePtr; }
    public native void notifyDirectoryAdd(com.drel.qibrane.DirNameEntry a0, com.drel.qibrane.Attributes a1, com.drel.qibrane.Acl a2);
    public native void notifyDirectoryDelete(com.drel.qibrane.DirNameEntry a0, com.drel.qibrane.Attributes a1);
    public native void notifyDirectoryModify(com.drel.qibrane.DirNameEntry a0, com.drel.qibrane.Attributes a1, com.drel.qibrane.Acl a2);
    public native void close(long a0);
    public native void notifyDirectoryAddMulti(com.drel.qibrane.DirNameEntry[] a0, com.drel.qibrane.Attributes[] a1, com.drel.qibrane.Acl[] a2);
    public native void notifyDirectoryModifyMulti(com.drel.qibrane.DirNameEntry[] a0, com.drel.qibrane.Attributes[] a1, com.drel.qibrane.Acl[] a2);
    public native void notifyDirectoryDeleteMulti(com.drel.qibrane.DirNameEntry[] a0, com.drel.qibrane.Attributes[] a1);
}
