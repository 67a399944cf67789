package qibtest;

import java.util.HashMap;
import java.util.Map;

// Java objects the script-engine tests hand to scripts.
public class ScriptObjects {
    // Registered as a script class; scripts see it as "Gadget".
    public static class Gadget {
        public static int objectID = 20011;
        private final String name;
        public Gadget(String name) { this.name = name; }
        public static Object make(String name) { return new Gadget(name); }
        public static Object fail(Integer code) throws com.drel.qibrane.DirectoryException {
            throw new com.drel.qibrane.DirectoryException(code);
        }
        public String name() { return name; }
        public String toJSON() { return "{\"gadget\":\"" + name + "\"}"; }
        public Object npe() { String s = null; return s.length(); }
        public Object outsider() { return new Object(); }
        public Object echo(Object o) { return o; }
        public Object names() { return new String[] {name, null}; }
        public Object when() { return new java.util.Date(86400000L); }
        // Closes pending (a variable set) on another thread, and waits for it up to ms milliseconds:
        // "closed" or "stuck".
        public Object closeElsewhere(Integer ms) throws InterruptedException {
            String[] got = {"stuck"};
            com.drel.qibrane.zem.CVariableSet vs = (com.drel.qibrane.zem.CVariableSet) pending;
            Thread t = new Thread(() -> {
                vs.close(vs._nativePtr);
                got[0] = "closed";
            });
            // A stuck one must not keep the VM from ending.
            t.setDaemon(true);
            t.start();
            t.join(ms);
            return t.isAlive() ? "stuck" : got[0];
        }
        // Hands m to another thread, which reads its size (or closes it, with close), and waits for
        // it up to ms milliseconds: its size, "closed", "refused" when it could not read it, or
        // "stuck".
        public Object elsewhere(Object m, Integer ms, Boolean close) throws InterruptedException {
            String[] got = {"stuck"};
            Thread t = new Thread(() -> {
                com.drel.qibrane.zem.CAnyMap map = (com.drel.qibrane.zem.CAnyMap) m;
                try {
                    if (close) {
                        map.close(map._nativePtr);
                        got[0] = "closed";
                    } else {
                        got[0] = String.valueOf(map.size());
                    }
                } catch (IllegalStateException e) {
                    got[0] = "refused";
                }
            });
            // A stuck one must not keep the VM from ending.
            t.setDaemon(true);
            t.start();
            t.join(ms);
            return t.isAlive() ? "stuck" : got[0];
        }
    }

    // What closeElsewhere closes.
    public static Object pending;

    // An object of a type no class was registered for.
    public static class Loose {
        public static int objectID = 20012;
    }

    // A variable set kept in Java maps.
    public static class MapVarSet extends com.drel.qibrane.zem.AbstractVariableSet {
        public final Map<String, Object> vars = new java.util.TreeMap<>();
        public final Map<String, MapVarSet> subs = new HashMap<>();
        public final StringBuilder calls = new StringBuilder();
        public com.drel.qibrane.zem.AbstractVariableSet getSubSet(String name) { return subs.get(name); }
        public Object getVariable(String name) {
            if (name.equals("broken")) throw new IllegalStateException("broken");
            if (name.equals("outsider")) return new Object();
            return vars.get(name);
        }
        public void setVariable(String name, Object value) {
            if (name.equals("readonly")) throw new IllegalStateException("read only");
            calls.append("set " + name + ";");
            vars.put(name, value);
        }
        public void defineVariable(String name, Object value) {
            calls.append("define " + name + ";");
            vars.put(name, value);
        }
    }

    public static String show(Object o) {
        if (o == null) return "null";
        if (o instanceof Object[]) return java.util.Arrays.toString((Object[]) o);
        return o.getClass().getName() + ":" + o;
    }
    public static Object gadget(String name) { return new Gadget(name); }
    public static Object loose() { return new Loose(); }
    public static Object strings(int n) { return new String[n]; }
    public static Object ints(int n) { return new int[n]; }
    public static Object list(int n) {
        java.util.ArrayList<Object> l = new java.util.ArrayList<>();
        for (int i = 0; i < n; i++) l.add(null);
        return l;
    }
    public static Object map() { return new HashMap<Object, Object>(); }
    public static Object plain() { return new Object(); }
    public static Object varset() { return new MapVarSet(); }
}
