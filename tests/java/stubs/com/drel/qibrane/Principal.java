package com.drel.qibrane;

public class Principal {
    public long nativePtr;
    public final boolean borrowed;
    public Principal() { borrowed = false; }
    public Principal(long p, boolean borrowed) { nativePtr = p; this.borrowed = borrowed; }
    public native boolean containsQibraneGroup(java.lang.String a0);
    public native java.lang.String getLoginUserS();
    public native java.lang.String getQibraneDomain();
    public native java.lang.String getQibraneUserS();
    public native void close(long a0);
    public native boolean containsPrincipalName(com.drel.qibrane.PrincipalName a0);
    public native java.lang.String getDefaultGroup();
    public native java.lang.String[] getQibraneGroups();
    public native int getSessionId();
    public native java.lang.String[] getNativeUsers();
    public native java.lang.String[] getNativeGroups(java.lang.String a0);
    public native java.lang.String[] getLoginGroups();
    public native java.lang.String asAuthString();
    public native java.lang.String getXLoginToken(java.lang.String a0);
    public native java.lang.String getEncodedString();
}
