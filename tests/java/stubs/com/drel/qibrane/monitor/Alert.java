package com.drel.qibrane.monitor;

public class Alert {
    public long nativePtr;
    public Alert() {}
    public Alert(long p) { nativePtr = p; }
    public native void close(long a0);
    public native void update(int a0, int a1, java.lang.String a2, com.drel.qibrane.Attribute[] a3);
    public native void setException(java.lang.Throwable a0);
    public native void setAcl(com.drel.qibrane.Acl a0);
    public native void setAttributes(com.drel.qibrane.Attributes a0);
    public native void addAttribute(java.lang.String a0, com.drel.qibrane.Attribute a1);
}
