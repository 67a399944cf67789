package com.drel.qibrane;

public class MultiTypeString {
    private final int type;
    private final String value;
    public MultiTypeString(int type, String value) { this.type = type; this.value = value; }
    public int getType() { return type; }
    public String getValue() { return value; }
}
