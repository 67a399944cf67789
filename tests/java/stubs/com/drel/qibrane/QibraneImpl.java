package com.drel.qibrane;

public class QibraneImpl {
    public static class TimeHelper {
        public int hour, min, sec, year, mon, day, dow, ofs;
        public String wall;
    }
    public TimeHelper buildTm(boolean utc, String zone, long seconds) { return new TimeHelper(); }
    public long buildTime(String zone, TimeHelper tm) { return 0; }
    public native void log(java.lang.String a0);
    public native java.lang.String makeGUID();
    public native void registerClass(int a0, java.lang.Class a1);
    public native void registerAuthHelper(com.drel.qibrane.AuthHelper a0);
    public native com.drel.qibrane.Directory authenticate(java.lang.String a0, java.lang.String a1, java.lang.String a2, java.lang.String a3, java.lang.String a4, com.drel.qibrane.AuthUpdateListener a5);
    public native com.drel.qibrane.Attributes createAttributes();
    public native com.drel.qibrane.AnyArray createAnyArray();
    public native int getNetClientMode();
    public native com.drel.qibrane.AssetMapper getAssetMapper();
    public native void open();
    public native void shellExecute(java.lang.String a0, java.lang.String a1);
}
