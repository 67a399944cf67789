package com.drel.qibrane.zem;

public class CAny implements com.drel.qibrane.Any {
    public long _nativePtr;
    public CAny(long p) { _nativePtr = p; }
    public native void close(long a0);
    public native int getType();
    public native int getMtsType();
    public native void setMtsType(int a0);
    public native int getInt32();
    public native long getInt64();
    public native float getFloat();
    public native double getDouble();
    public native boolean getBoolean();
    public native boolean isNull();
    public native java.lang.String getString();
    public native com.drel.qibrane.AnyArray getArray();
    public native com.drel.qibrane.AnyMap getMap();
    public native java.lang.Object getObject();
    public native void clear();
    public native java.lang.String toJSON();
    public native java.lang.Object clone();
    public static native com.drel.qibrane.zem.CAny createString(java.lang.String a0);
    public static native com.drel.qibrane.zem.CAny create(com.drel.qibrane.zem.CAnyArray a0);
    public static native com.drel.qibrane.zem.CAny create(com.drel.qibrane.zem.CAnyMap a0);
    public native java.lang.String getTypeName();
    public native java.lang.String getClassName();
}
