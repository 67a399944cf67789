package com.drel.qibrane.zem.impl;

// The Java view of a core attribute map; the binding hands it out where an Attributes is expected.
public class ZemMapCImpl extends com.drel.qibrane.Attributes {
    public long _nativePtr;
    public ZemMapCImpl(long nativePtr) { _nativePtr = nativePtr; }
    public native void close(long a0);
    public native int size();
    public native boolean containsKey(java.lang.Object a0);
    public native java.lang.Object get(java.lang.Object a0);
    public native java.lang.Object put(java.lang.String a0, java.lang.Object a1);
    public native java.lang.Object remove(java.lang.Object a0);
    public native void clear();
    public native void setAttribute(java.lang.String a0, boolean a1);
    public native boolean getBooleanAttribute(java.lang.String a0);
    public native int getIntAttribute(java.lang.String a0);
    public native long getLongAttribute(java.lang.String a0);
    public native float getFloatAttribute(java.lang.String a0);
    public native double getDoubleAttribute(java.lang.String a0);
    public native java.lang.String getStringAttribute(java.lang.String a0);
    public native com.drel.qibrane.AnyArray getAnyArrayAttribute(java.lang.String a0);
    public native java.lang.Object getObjectAttribute(java.lang.String a0);
    public native void setAttribute(java.lang.String a0, int a1);
    public native void setAttribute(java.lang.String a0, long a1);
    public native void setAttribute(java.lang.String a0, float a1);
    public native void setAttribute(java.lang.String a0, double a1);
    public native void setAttribute(java.lang.String a0, java.lang.String a1);
    public native void setAttribute(java.lang.String a0, int a1, int a2);
    public native void setAttribute(java.lang.String a0, long a1, int a2);
    public native void setAttribute(java.lang.String a0, float a1, int a2);
    public native void setAttribute(java.lang.String a0, double a1, int a2);
    public native void setAttribute(java.lang.String a0, java.lang.String a1, int a2);
    public native void setAttribute(java.lang.String a0, java.lang.Object a1, int a2);
    public native int getDisplayHint(java.lang.String a0);
    public native java.lang.String[] getAttributeNames();
    public native java.lang.String toString();
    public native java.lang.Object clone();
    public static native com.drel.qibrane.zem.impl.ZemMapCImpl create();
}
