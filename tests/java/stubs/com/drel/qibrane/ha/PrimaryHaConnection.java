package com.drel.qibrane.ha;

// Stand-in of the Java side of one standby connection. It records what the daemon calls on it and
// on which thread, and declares the natives through which the replication is sent.
public class PrimaryHaConnection {
    // Address of the daemon's connection; the daemon clears it when the connection is cleaned up.
    volatile long nativePtr;
    final PrimaryHaServer server;
    // The thread that made this object (the daemon makes it on its connection thread).
    public final String madeOnThread;
    public final boolean madeOnDaemonThread;
    // Checkpoints of startSync(long), in call order; counts of startSync() and close().
    private final java.util.List<Long> checkpoints = new java.util.ArrayList<>();
    private int plainSyncs;
    private int closes;

    public PrimaryHaConnection(PrimaryHaServer server) {
        this.server = server;
        Thread t = Thread.currentThread();
        madeOnThread = t.getName();
        madeOnDaemonThread = t.isDaemon();
        if (server != null) server.added(this);
    }

    public synchronized void startSync(long checkpoint) {
        checkpoints.add(checkpoint);
        notifyAll();
    }

    public synchronized void startSync() {
        plainSyncs++;
        notifyAll();
    }

    public synchronized void close() {
        closes++;
        notifyAll();
    }

    public synchronized int closes() {
        return closes;
    }

    public synchronized int plainSyncs() {
        return plainSyncs;
    }

    public synchronized long[] checkpoints() {
        long[] a = new long[checkpoints.size()];
        for (int i = 0; i < a.length; i++) a[i] = checkpoints.get(i);
        return a;
    }

    public native void sendOpenFile(String name, long id, boolean randomAccess, int mode, boolean buildPath);

    public native void sendWriteFile(long id, int offset, byte[] data);

    public native void sendCloseFile(long id);

    public native void sendDirectory(String name, long id, String[] entries, String suffix);

    public native void sendRemove(String file);

    public native void sendMkdir(String name, int mode);
}
