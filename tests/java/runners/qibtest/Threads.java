package qibtest;

import java.util.ArrayList;
import java.util.List;

public class Threads {
    // The live threads the binding attached, as "name:daemon" or "name:user", sorted.
    public static String binding() {
        List<String> out = new ArrayList<>();
        for (Thread t : Thread.getAllStackTraces().keySet()) {
            if (t.getName().startsWith("DaemonThread-") && t.isAlive())
                out.add(t.getName() + (t.isDaemon() ? ":daemon" : ":user"));
        }
        out.sort(null);
        return String.join(",", out);
    }

    public static String currentName() { return Thread.currentThread().getName(); }

    public static boolean currentIsDaemon() { return Thread.currentThread().isDaemon(); }

    // True once the referent has been collected, within ms.
    public static boolean collected(java.lang.ref.WeakReference<?> ref, long ms) throws InterruptedException {
        long end = System.currentTimeMillis() + ms;
        while (ref.get() != null) {
            if (System.currentTimeMillis() > end) return false;
            System.gc();
            Thread.sleep(20);
        }
        return true;
    }
}
