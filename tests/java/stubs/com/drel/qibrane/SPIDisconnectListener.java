package com.drel.qibrane;

public abstract class SPIDisconnectListener {
    public abstract void onDisconnected(int sessionId);
    public native void connect();
}
