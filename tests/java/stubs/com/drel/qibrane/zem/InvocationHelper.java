package com.drel.qibrane.zem;

public class InvocationHelper {
    public static Object invoke(Object target, Object[] args, String method) { return null; }
    public static Object construct(String className, Object[] args) { return null; }
}
