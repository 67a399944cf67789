package com.drel.qibrane.ha;

import java.util.ArrayList;
import java.util.List;

// Stand-in of the primary's replication driver: it makes the daemon's manager and keeps the objects
// the daemon makes for each standby that connects, so a test can drive them.
public class PrimaryHaServer {
    // Address of the daemon's manager; written by the daemon.
    volatile long nativePtr;
    private final List<PrimaryHaConnection> connections = new ArrayList<>();

    public native void createPeer();

    public native void sendTimestamp(long ms);

    synchronized void added(PrimaryHaConnection c) {
        connections.add(c);
        notifyAll();
    }

    // The n-th connection made for this server (0 the first), waiting at most ms; null when none came.
    public synchronized PrimaryHaConnection awaitConnection(int n, long ms) throws InterruptedException {
        long end = System.currentTimeMillis() + ms;
        while (connections.size() <= n) {
            long left = end - System.currentTimeMillis();
            if (left <= 0) return null;
            wait(left);
        }
        return connections.get(n);
    }
}
