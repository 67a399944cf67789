package qibtest;

import com.drel.qibrane.SPIDisconnectListener;

// Counts lost connections and keeps the last session id.
public class RecordingDisconnect extends SPIDisconnectListener {
    public static volatile int count;
    public static volatile int lastSession = -1;
    public void onDisconnected(int sessionId) {
        lastSession = sessionId;
        count++;
    }
}
