package com.drel.qibrane;

public class FutureResult {
    public long _nativePtr;
    private FutureResultListener listener;
    public void setListener(FutureResultListener l) { listener = l; }
    public void fireListener() { if (listener != null) listener.onComplete(this); }
    public native boolean isComplete();
    public native boolean isError();
    public native java.lang.Object getResult();
    public native java.lang.Exception getException();
    public native void close(long a0);
    public native void setTimeout(int a0);
    public native void lock();
    public native void unlock();
    public native void internalWait();
}
