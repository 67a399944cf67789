package com.drel.qibtest;

// Twenty plain fields: the object the conversion benchmark sends both by the reflective codec and by
// Java serialization.
public class Twenty implements java.io.Serializable {
    private static final long serialVersionUID = 1L;
    public static int objectID = 7800;
    public int i0;
    public int i1;
    public int i2;
    public int i3;
    public int i4;
    public long l0;
    public long l1;
    public long l2;
    public double d0;
    public double d1;
    public float f0;
    public boolean b0;
    public boolean b1;
    public String s0;
    public String s1;
    public String s2;
    public String s3;
    public String s4;
    public java.util.Date when;
    public String[] tags;

    public Twenty() {}

    public static Twenty sample() {
        Twenty t = new Twenty();
        t.i0 = 1;
        t.i1 = -2;
        t.i2 = 300;
        t.i3 = 40000;
        t.i4 = Integer.MAX_VALUE;
        t.l0 = 1L << 40;
        t.l1 = -5;
        t.l2 = 1234567890123L;
        t.d0 = 2.5;
        t.d1 = -1e-3;
        t.f0 = 0.75f;
        t.b0 = true;
        t.s0 = "host-17.example.org";
        t.s1 = "/applications/inventory";
        t.s2 = "state";
        t.s3 = "a somewhat longer text of a few dozen characters";
        t.s4 = "x";
        t.when = new java.util.Date(1700000000000L);
        t.tags = new String[] {"red", "green", "blue"};
        return t;
    }

    public boolean same(Twenty o) {
        return o != null && i0 == o.i0 && i1 == o.i1 && i2 == o.i2 && i3 == o.i3 && i4 == o.i4 && l0 == o.l0
            && l1 == o.l1 && l2 == o.l2 && d0 == o.d0 && d1 == o.d1 && f0 == o.f0 && b0 == o.b0 && b1 == o.b1
            && java.util.Objects.equals(s0, o.s0) && java.util.Objects.equals(s1, o.s1)
            && java.util.Objects.equals(s2, o.s2) && java.util.Objects.equals(s3, o.s3)
            && java.util.Objects.equals(s4, o.s4) && java.util.Objects.equals(when, o.when)
            && java.util.Arrays.equals(tags, o.tags);
    }
}
