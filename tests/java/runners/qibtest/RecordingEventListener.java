package qibtest;

import com.drel.qibrane.QibEvent;
import com.drel.qibrane.agent.QibEventListener;

public class RecordingEventListener implements QibEventListener {
    public void handleEvent(QibEvent event) { Recorder.add("event" + (event == null ? "-" : "+" + event)); }
}
