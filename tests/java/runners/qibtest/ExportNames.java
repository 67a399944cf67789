package qibtest;

import java.lang.reflect.Method;
import java.lang.reflect.Modifier;
import java.util.ArrayList;
import java.util.Enumeration;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.TreeSet;
import java.util.jar.JarEntry;
import java.util.jar.JarFile;

// ExportNames <jar>: prints, one a line, the JNI name of every native method that the jar's classes
// declare, outside the high-availability package (whose natives another library provides). An
// overloaded native gets the long name with its argument signature, as the VM looks it up.
public class ExportNames {
    static String mangle(String s) {
        StringBuilder b = new StringBuilder();
        for (char c : s.toCharArray()) {
            if (c == '/' || c == '.') b.append('_');
            else if (c == '_') b.append("_1");
            else if (c == ';') b.append("_2");
            else if (c == '[') b.append("_3");
            else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) b.append(c);
            else b.append(String.format("_0%04x", (int) c));
        }
        return b.toString();
    }

    static String descriptor(Class<?> t) {
        if (t.isArray()) return "[" + descriptor(t.getComponentType());
        if (t == int.class) return "I";
        if (t == long.class) return "J";
        if (t == boolean.class) return "Z";
        if (t == byte.class) return "B";
        if (t == char.class) return "C";
        if (t == short.class) return "S";
        if (t == float.class) return "F";
        if (t == double.class) return "D";
        if (t == void.class) return "V";
        return "L" + t.getName().replace('.', '/') + ";";
    }

    public static void main(String[] args) throws Exception {
        TreeSet<String> names = new TreeSet<>();
        try (JarFile jar = new JarFile(args[0])) {
            for (Enumeration<JarEntry> en = jar.entries(); en.hasMoreElements();) {
                String file = en.nextElement().getName();
                if (!file.endsWith(".class") || file.startsWith("com/drel/qibrane/ha/")) continue;
                String className = file.substring(0, file.length() - 6).replace('/', '.');
                Class<?> c = Class.forName(className, false, ExportNames.class.getClassLoader());
                Map<String, List<Method>> natives = new HashMap<>();
                for (Method m : c.getDeclaredMethods())
                    if (Modifier.isNative(m.getModifiers()))
                        natives.computeIfAbsent(m.getName(), k -> new ArrayList<>()).add(m);
                for (List<Method> group : natives.values()) {
                    for (Method m : group) {
                        String name = "Java_" + mangle(className) + "_" + mangle(m.getName());
                        if (group.size() > 1) {
                            StringBuilder sig = new StringBuilder();
                            for (Class<?> p : m.getParameterTypes()) sig.append(descriptor(p));
                            name += "__" + mangle(sig.toString());
                        }
                        names.add(name);
                    }
                }
            }
        }
        for (String n : names) System.out.println(n);
    }
}
