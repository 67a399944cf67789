package com.drel.qibrane;

public class AttributeArray extends java.util.ArrayList<Object> {
    public AttributeArray() {}
    public boolean add(Any a) { return super.add(a); }
}
