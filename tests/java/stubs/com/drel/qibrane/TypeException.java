package com.drel.qibrane;

public class TypeException extends Exception {
    public TypeException() {}
}
