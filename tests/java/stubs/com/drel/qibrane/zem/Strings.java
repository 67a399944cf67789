package com.drel.qibrane.zem;

public class Strings {
    public static native com.drel.qibrane.zem.Result expand(com.drel.qibrane.Principal a0, java.lang.String a1, java.lang.String a2, com.drel.qibrane.zem.AbstractVariableSet a3, boolean a4, boolean a5, int a6);
    public static native com.drel.qibrane.zem.Result expandScriptlet(com.drel.qibrane.Principal a0, java.lang.String a1, java.lang.String a2, com.drel.qibrane.zem.AbstractVariableSet a3, boolean a4, boolean a5, int a6);
}
