package qibtest;

import java.util.ArrayList;
import java.util.List;

// What the listeners saw, in arrival order, with the thread each call came on.
public class Recorder {
    private static final List<String> events = new ArrayList<>();
    private static final List<String> threads = new ArrayList<>();

    static synchronized void add(String event) {
        events.add(event);
        threads.add(Thread.currentThread().getName());
        Recorder.class.notifyAll();
    }

    public static synchronized void reset() {
        events.clear();
        threads.clear();
    }

    public static synchronized int count() { return events.size(); }

    public static synchronized String events() { return String.join(",", events); }

    // The distinct thread names the calls came on.
    public static synchronized String threads() {
        List<String> out = new ArrayList<>();
        for (String t : threads) if (!out.contains(t)) out.add(t);
        return String.join(",", out);
    }

    // Waits until at least n events arrived, at most ms; true when they did.
    public static synchronized boolean await(int n, long ms) throws InterruptedException {
        long end = System.currentTimeMillis() + ms;
        while (events.size() < n) {
            long left = end - System.currentTimeMillis();
            if (left <= 0) return false;
            Recorder.class.wait(left);
        }
        return true;
    }
}
