package com.drel.qibtest;

// Serializable, no object type id: travels as a serialized object.
public class SerialThing implements java.io.Serializable {
    private static final long serialVersionUID = 1L;
    public String text;
    public int n;
    public SerialThing() {}
    public SerialThing(String text, int n) { this.text = text; this.n = n; }
    public String toString() { return "serial:" + text + "/" + n; }
}
