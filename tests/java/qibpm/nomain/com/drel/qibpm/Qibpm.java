package com.drel.qibpm;

/** The application class without a main method. */
public final class Qibpm {
    public static void run() {
        System.out.println("never called");
    }
}
