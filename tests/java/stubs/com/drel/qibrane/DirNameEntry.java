package com.drel.qibrane;

// Records every call, so the tests see which setter the binding chose.
public class DirNameEntry {
    private String classname;
    private boolean classExpression;
    private final java.util.ArrayList<String> names = new java.util.ArrayList<>();
    private final java.util.ArrayList<Object> values = new java.util.ArrayList<>();
    private final java.util.ArrayList<Boolean> expressions = new java.util.ArrayList<>();
    public DirNameEntry() {}
    public static native DirNameEntry createFromString(String text);
    public void setClassname(String c) { classname = c; classExpression = false; }
    public void setClassnameExpression(String c) { classname = c; classExpression = true; }
    public void setAttribute(String name, Attribute value) { names.add(name); values.add(value); expressions.add(false); }
    public void setAttributeExpression(String name, String text) { names.add(name); values.add(text); expressions.add(true); }
    public boolean isClassExpression() { return classExpression; }
    public String getClassname() { return classname; }
    public String[] getAttributeNames() { return names.toArray(new String[0]); }
    public Attribute getAttribute(String name) {
        int i = names.indexOf(name);
        return i < 0 || expressions.get(i) ? null : (Attribute) values.get(i);
    }
    public boolean isAttributeExpression(String name) {
        int i = names.indexOf(name);
        return i >= 0 && expressions.get(i);
    }
    public String getStringAttribute(String name) {
        int i = names.indexOf(name);
        return i < 0 ? null : String.valueOf(values.get(i));
    }
    public String toString() {
        StringBuilder b = new StringBuilder(classExpression ? "<" + classname + ">" : classname);
        for (int i = 0; i < names.size(); i++)
            b.append(expressions.get(i) ? " ~" : " ").append(names.get(i)).append('=').append(values.get(i));
        return b.toString();
    }
}
