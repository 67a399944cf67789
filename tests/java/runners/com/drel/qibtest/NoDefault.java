package com.drel.qibtest;

public class NoDefault {
    public static int objectID = 7400;
    public int v;
    public NoDefault(int v) { this.v = v; }
}
