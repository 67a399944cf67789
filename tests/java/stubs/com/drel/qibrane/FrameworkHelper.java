package com.drel.qibrane;

public class FrameworkHelper {
    public static Class<?>[] getPrimitiveTypes() {
        return new Class<?>[] {int.class, long.class, float.class, double.class};
    }
}
