package com.drel.qibrane;

public class AttributeArray extends java.util.ArrayList<Attribute> {
}
