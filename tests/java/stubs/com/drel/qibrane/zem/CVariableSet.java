package com.drel.qibrane.zem;

public class CVariableSet extends AbstractVariableSet {
    public long _nativePtr;
    public CVariableSet(long p) { _nativePtr = p; }
    public native void close(long a0);
    public native boolean isDefined(java.lang.String a0);
    public native void defineVariable(java.lang.String a0);
    public native void defineVariable(java.lang.String a0, java.lang.Object a1);
    public native void setVariable(java.lang.String a0, java.lang.Object a1);
    public native java.lang.Object getVariable(java.lang.String a0);
    public native void unsetVariable(java.lang.String a0);
    public native com.drel.qibrane.zem.AbstractVariableSet getSubSet(java.lang.String a0);
    public native void setSubSet(java.lang.String a0, com.drel.qibrane.zem.AbstractVariableSet a1);
    public native void defineSubSet(java.lang.String a0, com.drel.qibrane.zem.AbstractVariableSet a1);
    public native java.lang.String[] getLocalVariables();
    public native void open(com.drel.qibrane.zem.CVariableSet a0);
    public native void clear();
}
