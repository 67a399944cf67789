package com.drel.qibtest;

// Every kind of field the reflective codec must skip or encode, in a known order.
public class Mixed {
    public static int objectID = 7100;
    public static int container_field_6_objectID = 7200;
    public String name = "ctor";
    public transient int cache = 5;
    public final int fixed = 9;
    public int count = 1;
    public java.util.Date when;
    public String[] tags;
    public boolean flag;
    public java.util.ArrayList<Object> items;
    public long big = 3;

    public Mixed() {}

    public static Mixed sample() {
        Mixed m = new Mixed();
        m.name = "ab";
        m.cache = 77;
        m.count = 7;
        m.when = new java.util.Date(1000);
        m.flag = true;
        m.items = new java.util.ArrayList<>();
        m.items.add(new Leaf(4));
        m.big = -1;
        return m;
    }

    public String describe() {
        StringBuilder b = new StringBuilder();
        b.append(name).append('|').append(cache).append('|').append(fixed).append('|').append(count).append('|');
        b.append(when == null ? "null" : Long.toString(when.getTime())).append('|');
        b.append(tags == null ? "null" : java.util.Arrays.toString(tags)).append('|').append(flag).append('|');
        b.append(items == null ? "null" : items.toString()).append('|').append(big);
        return b.toString();
    }
}
