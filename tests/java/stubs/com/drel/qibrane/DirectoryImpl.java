package com.drel.qibrane;

public class DirectoryImpl implements Directory {
    public long _nativePtr;
    public native com.drel.qibrane.DirectoryEnumeration search(com.drel.qibrane.DirName a0, boolean a1, java.lang.String[] a2);
    public native com.drel.qibrane.Attributes getAttributes(com.drel.qibrane.DirName a0);
    public native com.drel.qibrane.FutureResult execute(com.drel.qibrane.DirName a0, com.drel.qibrane.FutureResultListener a1, java.lang.String a2, java.lang.Object[] a3);
    public native java.lang.String federate(com.drel.qibrane.DirectorySPI a0, java.lang.String a1, boolean a2);
    public native com.drel.qibrane.Acl getAcl(com.drel.qibrane.DirName a0);
    public native com.drel.qibrane.Principal getLoginPrincipal();
    public native void addListener(com.drel.qibrane.DirName a0, com.drel.qibrane.DirectoryListener a1);
    public native void removeListener(com.drel.qibrane.DirectoryListener a0);
    public native com.drel.qibrane.DirectoryChangeHelper getChangeHelper(java.lang.String a0);
    public native void substituteUser(com.drel.qibrane.Principal a0);
    public native void revertUser();
    public native com.drel.qibrane.ClassEnumeration list(com.drel.qibrane.DirName a0);
    public native void addAlertListener(com.drel.qibrane.DirName a0, com.drel.qibrane.alert.AlertListener a1);
    public native void relogin();
    public native void logout();
}
