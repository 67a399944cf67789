package com.drel.qibtest;

public class Second {
    public static int objectID = 7500;
    public Second() {}
}
