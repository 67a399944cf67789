package qibtest;

import com.drel.qibrane.agent.QibranePropertiesListener;

public class RecordingPropertiesListener implements QibranePropertiesListener {
    public void propertiesChanged() { Recorder.add("properties"); }
}
