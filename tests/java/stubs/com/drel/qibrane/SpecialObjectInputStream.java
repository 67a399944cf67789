package com.drel.qibrane;

public class SpecialObjectInputStream extends java.io.ObjectInputStream {
    public SpecialObjectInputStream(java.io.ByteArrayInputStream in) throws java.io.IOException { super(in); }
}
