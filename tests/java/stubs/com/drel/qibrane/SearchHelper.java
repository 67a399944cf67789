package com.drel.qibrane;

public class SearchHelper {
    public long nativePtr;
    public SearchHelper() {}
    public native boolean classMatches(java.lang.String a0);
    public native boolean attributeMatches(java.lang.String a0, com.drel.qibrane.Attribute a1);
    public native boolean shouldAddAttribute(java.lang.String a0);
}
