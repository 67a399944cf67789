package com.drel.qibrane;

public class Attribute {
    private Object value;
    private int type;
    private int mtsType;
    public Attribute() {}
    public Attribute(Object value) { this.value = value; }
    public Object getValue() { return value; }
    public int getType() { return type; }
    public int getMtsType() { return mtsType; }
    public void setMtsType(int t) { mtsType = t; }
    public int getInt32() { return value instanceof Number ? ((Number) value).intValue() : 0; }
    public long getInt64() { return value instanceof Number ? ((Number) value).longValue() : 0; }
    public float getFloat() { return value instanceof Number ? ((Number) value).floatValue() : 0; }
    public double getDouble() { return value instanceof Number ? ((Number) value).doubleValue() : 0; }
    public String getString() { return value == null ? null : value.toString(); }
    public boolean getBoolean() { return value instanceof Boolean && (Boolean) value; }
}
