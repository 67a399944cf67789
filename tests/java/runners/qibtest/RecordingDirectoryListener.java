package qibtest;

import com.drel.qibrane.Acl;
import com.drel.qibrane.Attributes;
import com.drel.qibrane.DirNameEntry;
import com.drel.qibrane.DirectoryListener;

public class RecordingDirectoryListener implements DirectoryListener {
    private final int id;
    private final boolean throwOnConnected;
    private final long holdMs;

    public RecordingDirectoryListener(int id, boolean throwOnConnected) {
        this(id, throwOnConnected, 0);
    }

    // Each added object is recorded when its call starts and, after holdMs, when it ends.
    public RecordingDirectoryListener(int id, boolean throwOnConnected, long holdMs) {
        this.id = id;
        this.throwOnConnected = throwOnConnected;
        this.holdMs = holdMs;
    }

    private static String args(Object... a) {
        StringBuilder b = new StringBuilder();
        for (Object o : a) b.append(o == null ? "-" : "[" + o + "]");
        return b.toString();
    }

    public void onObjectAdded(DirNameEntry e, Attributes a, Acl acl) {
        Recorder.add("added" + id + args(e, a, acl));
        if (holdMs <= 0) return;
        try {
            Thread.sleep(holdMs);
        } catch (InterruptedException x) {
            Thread.currentThread().interrupt();
        }
        Recorder.add("ended" + id);
    }

    public void onObjectModified(DirNameEntry e, Attributes a, Acl acl) {
        Recorder.add("modified" + id + args(e, a, acl));
    }

    public void onObjectDeleted(DirNameEntry e, Attributes a) { Recorder.add("deleted" + id + args(e, a)); }

    public void onLostConnection() { Recorder.add("lost" + id); }

    public void onConnected() {
        Recorder.add("connected" + id);
        if (throwOnConnected) throw new IllegalStateException("listener " + id + " refuses");
    }
}
