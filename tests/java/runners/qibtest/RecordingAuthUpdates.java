package qibtest;

import com.drel.qibrane.AuthUpdateListener;

// Login progress as "text|failed|finished@thread" entries.
public class RecordingAuthUpdates implements AuthUpdateListener {
    private final StringBuilder seen = new StringBuilder();
    public synchronized void authUpdate(String text, boolean failed, boolean finished) {
        if (seen.length() > 0) seen.append(',');
        seen.append(text).append(failed ? "|F" : "").append(finished ? "|D" : "")
            .append('@').append(Thread.currentThread().getName());
    }
    public synchronized String seen() { return seen.toString(); }
}
