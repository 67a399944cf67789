package org.apache.commons.logging;

class RecordingLog implements Log {
    private final String name;

    RecordingLog(String name) { this.name = name; }

    public void error(Object message, Throwable t) {
        LogFactory.record("ERROR " + message + (t == null ? "" : " | " + t));
    }

    public void error(Object message) { error(message, null); }

    public void warn(Object message) { LogFactory.record("WARN " + message); }

    public void info(Object message) { LogFactory.record("INFO " + message); }

    public void debug(Object message) { LogFactory.record("DEBUG " + message); }

    public String toString() { return "RecordingLog(" + name + ")"; }
}
