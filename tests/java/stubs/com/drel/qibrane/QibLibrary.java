package com.drel.qibrane;

public class QibLibrary {
    static {
        String path = System.getProperty("qib.java.library");
        if (path != null && !path.isEmpty()) System.load(path);
        else System.loadLibrary("qib-java");
    }
    public static native void start();
    public static native void setLog(String path);
    public static native void logToStdout();
}
