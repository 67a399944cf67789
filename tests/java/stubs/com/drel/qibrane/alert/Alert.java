package com.drel.qibrane.alert;

public class Alert {
    public long nativePtr;
    public final boolean owned;
    public Alert(long nativePtr, boolean owned) { this.nativePtr = nativePtr; this.owned = owned; }
    public native java.lang.String getGuid();
    public native int getGeneration();
    public native boolean isEvent();
    public native int getLevel();
    public native int getErrorCode();
    public native long getTime();
    public native java.lang.String getId();
    public native java.lang.Object[] getArgs();
    public native java.lang.String getExceptionMesg();
    public native java.lang.String getExceptionTrace();
    public native com.drel.qibrane.Acl getAcl();
    public native void close(long a0);
    public native com.drel.qibrane.DirName getCreatedAbout();
    public native com.drel.qibrane.DirName getCreatedBy();
    public native com.drel.qibrane.Attributes getAttributes();
}
