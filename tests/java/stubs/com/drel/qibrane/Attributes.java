package com.drel.qibrane;

// Entries in the order they were set, duplicates kept, so the tests see exactly what arrived.
public class Attributes implements java.io.Serializable {
    private final java.util.ArrayList<String> names = new java.util.ArrayList<>();
    private final java.util.ArrayList<Any> values = new java.util.ArrayList<>();
    private final java.util.ArrayList<Integer> hints = new java.util.ArrayList<>();
    public Attributes() {}
    public void setAttribute(String name, Any value, int hint) {
        names.add(name);
        values.add(value);
        hints.add(hint);
    }
    public String[] getAttributeNames() { return names.toArray(new String[0]); }
    public Any getAttribute(String name) {
        int i = names.lastIndexOf(name);
        return i < 0 ? null : values.get(i);
    }
    public String toString() {
        StringBuilder b = new StringBuilder("{");
        for (int i = 0; i < names.size(); i++) {
            if (i > 0) b.append(", ");
            b.append(names.get(i)).append('=').append(values.get(i)).append('#').append(hints.get(i));
        }
        return b.append('}').toString();
    }
}
