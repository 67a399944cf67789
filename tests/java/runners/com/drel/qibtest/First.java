package com.drel.qibtest;

public class First {
    public static int objectID = 7500;
    public First() {}
}
