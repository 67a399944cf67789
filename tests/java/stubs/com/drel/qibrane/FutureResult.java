package com.drel.qibrane;

public class FutureResult {
    public long _nativePtr;
    public FutureResult() {}
    public FutureResult(long p) { _nativePtr = p; }
    // Waits as the binding expects: the lock, then the condition while not complete.
    public boolean waitFor(long ms) {
        long end = System.currentTimeMillis() + ms;
        lock();
        try {
            while (!isComplete()) {
                if (System.currentTimeMillis() >= end) return false;
                internalWait();
            }
            return true;
        } finally {
            unlock();
        }
    }
    private FutureResultListener listener;
    // Stands for the application code a listener set here may run (tests only; null otherwise).
    public static volatile java.util.function.Consumer<FutureResult> setListenerHook;
    public void setListener(FutureResultListener l) {
        listener = l;
        java.util.function.Consumer<FutureResult> hook = setListenerHook;
        if (hook != null) hook.accept(this);
    }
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
