package com.drel.qibrane;

public class Attributes extends java.util.HashMap<String, Object> {
}
