package qibtest;

import com.drel.qibrane.alert.Alert;
import com.drel.qibrane.alert.AlertListener;

// Records each alert callback; a delivered alert is described through its getters and closed.
public class RecordingAlertListener implements AlertListener {
    private final int id;

    public RecordingAlertListener(int id) { this.id = id; }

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

    public void onStartSync() { Recorder.add("start" + id); }

    public void onEndSync() { Recorder.add("end" + id); }
}
