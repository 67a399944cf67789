package qibtest;

import com.drel.qibrane.alert.Alert;
import com.drel.qibrane.alert.AlertListener;

// Records each alert callback; a delivered alert is described through its getters and closed.
public class RecordingAlertListener implements AlertListener {
    private final int id;
    private final long holdMs;

    public RecordingAlertListener(int id) { this(id, 0); }

    // A start of sync is recorded when its call starts and, after holdMs, when it ends.
    public RecordingAlertListener(int id, long holdMs) {
        this.id = id;
        this.holdMs = holdMs;
    }

    public static String describe(Alert a) {
        String s = a.getGuid() + " gen=" + a.getGeneration() + " event=" + a.isEvent() + " level=" + a.getLevel()
                + " code=" + a.getErrorCode() + " time=" + a.getTime() + " id=" + a.getId() + " args="
                + Conv.show(a.getArgs()) + " exc=" + a.getExceptionMesg() + " trace=" + a.getExceptionTrace()
                + " acl=" + a.getAcl() + " about=" + a.getCreatedAbout() + " by=" + a.getCreatedBy() + " attrs="
                + a.getAttributes();
        return s;
    }

    public void alertUpdated(Alert a) {
        Recorder.add("alert" + id + " " + describe(a));
        a.close(a.nativePtr);
    }

    public void alertDestroyed(String guid) { Recorder.add("destroyed" + id + " " + guid); }

    public void onAlertListenerConnected() { Recorder.add("connected" + id); }

    public void onAlertListenerDisconnected() { Recorder.add("disconnected" + id); }

    public void onStartSync() {
        Recorder.add("start" + id);
        if (holdMs <= 0) return;
        try {
            Thread.sleep(holdMs);
        } catch (InterruptedException x) {
            Thread.currentThread().interrupt();
        }
        Recorder.add("started" + id);
    }

    public void onEndSync() { Recorder.add("end" + id); }
}
