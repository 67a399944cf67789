package org.apache.commons.logging;

import java.util.ArrayList;
import java.util.List;

// Records every line so tests can see what the binding reported; each line is also echoed to
// standard error for the test log.
public class LogFactory {
    private static final List<String> records = new ArrayList<>();

    public static Log getLog(Class<?> c) { return new RecordingLog(c.getName()); }

    public static Log getLog(String name) { return new RecordingLog(name); }

    static synchronized void record(String line) {
        records.add(line);
        System.err.println("[log] " + line);
    }

    // Every record so far, one per line.
    public static synchronized String recorded() { return String.join("\n", records); }

    public static synchronized int count() { return records.size(); }

    public static synchronized void reset() { records.clear(); }
}
