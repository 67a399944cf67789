package com.drel.qibtest;

// A list field without its container id.
public class NoList {
    public static int objectID = 7600;
    public java.util.ArrayList<Object> items = new java.util.ArrayList<>();
    public NoList() {}
}
