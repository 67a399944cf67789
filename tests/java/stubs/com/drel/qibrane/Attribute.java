package com.drel.qibrane;

// A typed value: its core value type and, for strings, the MtsType.
public class Attribute implements Any, java.io.Serializable {
    private Object value;
    private int type;
    private int mtsType;
    public Attribute() { type = 1; }
    public Attribute(boolean v) { value = v; type = 2; }
    public Attribute(int v) { value = v; type = 3; }
    public Attribute(long v) { value = v; type = 4; }
    public Attribute(float v) { value = v; type = 5; }
    public Attribute(double v) { value = v; type = 6; }
    public Attribute(String v) { value = v; type = 7; }
    public Attribute(Object v) { value = v; type = v == null ? 1 : 8; }
    public Attribute(String v, int mts) { value = v; type = 7; mtsType = mts; }
    public Object getValue() { return value; }
    public Object getObject() { return value; }
    public int getType() { return type; }
    public int getMtsType() { return mtsType; }
    public void setMtsType(int t) { mtsType = t; }
    public int getInt32() { return value instanceof Number ? ((Number) value).intValue() : 0; }
    public long getInt64() { return value instanceof Number ? ((Number) value).longValue() : 0; }
    public float getFloat() { return value instanceof Number ? ((Number) value).floatValue() : 0; }
    public double getDouble() { return value instanceof Number ? ((Number) value).doubleValue() : 0; }
    public String getString() { return value == null ? null : value.toString(); }
    public boolean getBoolean() { return value instanceof Boolean && (Boolean) value; }
    public String toString() {
        String v = value instanceof String ? "\"" + value + "\"" : String.valueOf(value);
        return "(" + type + (type == 7 ? "/" + mtsType : "") + ")" + v;
    }
}
