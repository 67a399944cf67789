package com.drel.qibtest;

// A registered class whose constructor throws while refuse is set, as a class whose state the
// decoding side cannot build does.
public class Refusing {
    public static int objectID = 7310;
    public static volatile boolean refuse;
    public int v;
    public Refusing() {
        if (refuse) throw new IllegalStateException("refused");
    }
    public Refusing(int v) { this.v = v; }
    public static void setRefuse(boolean r) { refuse = r; }
    public String toString() { return "refusing" + v; }
}
