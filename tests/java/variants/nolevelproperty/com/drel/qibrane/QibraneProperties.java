package com.drel.qibrane;

// QibraneProperties without getLevelProperty: the last registration fails and leaves its exception
// to the caller.
public class QibraneProperties {
    public static native int getIntProperty(java.lang.String a0, int a1);
    public static native java.lang.String getStringProperty(java.lang.String a0, java.lang.String a1);
    public static native boolean getBooleanProperty(java.lang.String a0, boolean a1);
    public static native double getDoubleProperty(java.lang.String a0, double a1);
}
