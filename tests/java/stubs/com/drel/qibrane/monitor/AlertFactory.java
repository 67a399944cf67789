package com.drel.qibrane.monitor;

public class AlertFactory {
    public static native com.drel.qibrane.monitor.Alert createEvent(com.drel.qibrane.DirName a0);
    public static native com.drel.qibrane.monitor.Alert createAlert(com.drel.qibrane.DirName a0);
}
