package com.drel.qibrane.zem;

public class CAnyMap implements com.drel.qibrane.AnyMap {
    public long _nativePtr;
    public CAnyMap(long p) { _nativePtr = p; }
    public native void setAttribute(java.lang.String a0, boolean a1);
    public native void setAttribute(java.lang.String a0, int a1, int a2);
    public native void setAttribute(java.lang.String a0, long a1, int a2);
    public native void setAttribute(java.lang.String a0, float a1, int a2);
    public native void setAttribute(java.lang.String a0, double a1, int a2);
    public native void setAttribute(java.lang.String a0, java.lang.String a1, int a2);
    public native void setAttribute(java.lang.String a0, com.drel.qibrane.Any a1, int a2);
    public native void setAttribute(java.lang.String a0, java.lang.Object a1, int a2);
    public native com.drel.qibrane.Any getAttribute(java.lang.String a0);
    public native int getDisplayHint(java.lang.String a0);
    public native java.lang.String[] getAttributeNames();
    public native java.lang.String toJSON();
    public native void clear();
    public native java.lang.Object clone();
    public native void close(long a0);
    public native int size();
    public native java.lang.String toHTTPQuery();
    public native boolean equals(java.lang.Object a0);
    public native void setAttribute(java.lang.String a0, com.drel.qibrane.zem.CAnyArray a1);
    public native void setAttribute(java.lang.String a0, com.drel.qibrane.zem.CAnyMap a1);
    public native void setAlertAttribute(java.lang.String a0, com.drel.qibrane.alert.Alert a1);
    public native void create();
}
