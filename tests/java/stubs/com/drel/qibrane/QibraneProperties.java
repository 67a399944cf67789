package com.drel.qibrane;

public class QibraneProperties {
    public static native int getIntProperty(java.lang.String a0, int a1);
    public static native java.lang.String getStringProperty(java.lang.String a0, java.lang.String a1);
    public static native boolean getBooleanProperty(java.lang.String a0, boolean a1);
    public static native int getLevelProperty(java.lang.String a0, int a1);
    public static native double getDoubleProperty(java.lang.String a0, double a1);
}
