package qibtest;

import com.drel.qibrane.QibraneImpl;

// A library object whose time hooks answer with fixed fields, throw or give null, as told.
public class TimeQibrane extends QibraneImpl {
    public static volatile int mode;  // 0 answer, 1 throw, 2 null
    public static volatile long lastMillis = -1;
    public static volatile String lastZone;
    public static volatile boolean lastUtc;
    public static volatile String lastFields;
    public static volatile String lastThread;

    @Override
    public TimeHelper buildTm(boolean utc, String zone, long millis) {
        lastMillis = millis;
        lastZone = zone;
        lastUtc = utc;
        lastThread = Thread.currentThread().getName();
        if (mode == 1) throw new IllegalStateException("no zones today");
        if (mode == 2) return null;
        TimeHelper h = new TimeHelper();
        h.hour = 11;
        h.min = 22;
        h.sec = 33;
        h.year = 99;
        h.mon = 0;
        h.day = 2;
        h.dow = 6;
        h.ofs = -210;
        h.wall = "JAVAZONE-LONGER";
        return h;
    }

    @Override
    public long buildTime(String zone, TimeHelper tm) {
        lastZone = zone;
        lastFields = tm.year + "-" + tm.mon + "-" + tm.day + " " + tm.hour + ":" + tm.min + ":" + tm.sec;
        if (mode == 1) throw new IllegalStateException("no zones today");
        return 12345L;
    }
}
