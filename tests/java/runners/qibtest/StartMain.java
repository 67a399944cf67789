package qibtest;

import com.drel.qibrane.QibLibrary;

// Starts the library twice and returns from main: the process must end with status 0 while the
// binding's worker still runs.
public class StartMain {
    static void check(boolean ok, String what) {
        if (!ok) {
            System.out.println("FAILED: " + what);
            System.exit(2);
        }
    }

    public static void main(String[] args) {
        QibLibrary.start();
        String first = Threads.binding();
        check(first.matches("DaemonThread-0x[0-9a-f]+:daemon"), "one daemon worker after start: " + first);
        QibLibrary.start();
        String second = Threads.binding();
        check(second.equals(first), "a second start changes nothing: " + second);
        System.out.println("start: ok " + first);
        // The VM shuts down once main has returned: the worker, a daemon thread, must not hold it.
        final long returned = System.nanoTime();
        Runtime.getRuntime().addShutdownHook(new Thread(() -> {
            long ms = (System.nanoTime() - returned) / 1000000;
            System.out.println("shut down " + ms + " ms after main returned");
            if (ms > 10000) Runtime.getRuntime().halt(4);
        }));
    }
}
