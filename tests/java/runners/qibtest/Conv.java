package qibtest;

// Small helpers the conversion tests call through JNI.
public class Conv {
    public static String show(Object o) {
        if (o == null) return "null";
        if (o instanceof com.drel.qibtest.Mixed) return ((com.drel.qibtest.Mixed) o).describe();
        if (o instanceof Object[]) return java.util.Arrays.toString((Object[]) o);
        return o.getClass().getName() + ":" + o;
    }
    public static Object outsider() { return new Outsider(); }
    public static Object jdkOutsider() { return new javax.naming.NamingException("outside"); }
    public static Object illegal() { return new IllegalArgumentException("bad argument"); }
    public static Object serialThing() { return new com.drel.qibtest.SerialThing("s", 3); }
    public static Object mixed() { return com.drel.qibtest.Mixed.sample(); }
    public static Object nolist() { return new com.drel.qibtest.NoList(); }
    public static Object cycle() {
        com.drel.qibtest.Leaf a = new com.drel.qibtest.Leaf(1);
        a.next = new com.drel.qibtest.Leaf(2);
        a.next.next = a;
        return a;
    }
    public static Object deep(int n) {
        com.drel.qibtest.Leaf head = new com.drel.qibtest.Leaf(0);
        for (int i = 1; i < n; i++) {
            com.drel.qibtest.Leaf l = new com.drel.qibtest.Leaf(i);
            l.next = head;
            head = l;
        }
        return head;
    }
    public static Object attributes(String[] names, String[] values) {
        com.drel.qibrane.Attributes a = new com.drel.qibrane.Attributes();
        for (int i = 0; i < names.length; i++)
            a.setAttribute(names[i], values[i] == null ? new com.drel.qibrane.Attribute((String) null)
                                                       : new com.drel.qibrane.Attribute(values[i]), 0);
        return a;
    }
    public static Object stringAttribute(String s, int mts) { return new com.drel.qibrane.Attribute(s, mts); }
    public static void register(int id, String cls) throws Exception {
        new com.drel.qibrane.QibraneImpl().registerClass(id, Class.forName(cls));
    }
    public static Object parse(String text) {
        try {
            return com.drel.qibrane.DirName.createFromString(text);
        } catch (com.drel.qibrane.DirectoryException e) {
            return e.getClass().getName() + " " + e.getErrorCode() + " " + e.getMessage();
        }
    }
}
