package com.drel.qibtest;

public class Leaf {
    public static int objectID = 7300;
    public int v;
    public Leaf next;
    public Leaf() {}
    public Leaf(int v) { this.v = v; }
    public String toString() { return "leaf" + v + (next == null ? "" : "->" + next); }
}
