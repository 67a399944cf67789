package com.drel.qibrane;

public class Execute {
    public static class ExecProcess {
        public long nativePtr;
        public native void start();
        public native void waitProcess();
    }
}
