package com.drel.qibrane.ha;

// Stand-in of the standby's replication client: it only makes the daemon's standby manager.
public class StandbyHaClient {
    // Address of the daemon's standby manager; written by the daemon.
    volatile long nativePtr;

    public native void createPeer();
}
