package qibtest;

import java.lang.reflect.Field;
import java.lang.reflect.InvocationTargetException;
import java.lang.reflect.Method;
import java.lang.reflect.Modifier;
import java.util.ArrayList;
import java.util.List;

// Run by qib-java-host after registerNativeMethods: calls every native that the registered classes
// declare, on an instance whose constructor never ran (so every handle is empty) and with default
// arguments. What a native answers does not matter here, only that the VM finds it bound; an
// unbound one throws UnsatisfiedLinkError. Exits 0 when every native was bound.
public class NativeBinding {
    static final String[] REGISTERED = {
        "com.drel.qibrane.zem.impl.ZemMapCImpl", "com.drel.qibrane.DirectoryImpl",
        "com.drel.qibrane.DirectoryEnumeration", "com.drel.qibrane.ClassEnumeration",
        "com.drel.qibrane.FutureResult", "com.drel.qibrane.QibraneImpl", "com.drel.qibrane.Principal",
        "com.drel.qibrane.SearchHelper", "com.drel.qibrane.Execute$ExecProcess",
        "com.drel.qibrane.DirectoryChangeHelper", "com.drel.qibrane.QibInputStream",
        "com.drel.qibrane.QibOutputStream", "com.drel.qibrane.SPIDisconnectListener",
        "com.drel.qibrane.alert.Alert", "com.drel.qibrane.zem.Strings", "com.drel.qibrane.zem.Parser",
        "com.drel.qibrane.zem.CObjRef", "com.drel.qibrane.zem.CVariableSet",
        "com.drel.qibrane.monitor.AlertFactory", "com.drel.qibrane.monitor.Alert",
        "com.drel.qibrane.regex.DrelPattern", "com.drel.qibrane.zem.CAny", "com.drel.qibrane.zem.CAnyMap",
        "com.drel.qibrane.zem.CAnyArray", "com.drel.qibrane.QibFile", "com.drel.qibrane.QibraneProperties",
    };

    static Object defaultOf(Class<?> t) {
        if (!t.isPrimitive()) return null;
        if (t == boolean.class) return false;
        if (t == char.class) return (char) 0;
        if (t == byte.class) return (byte) 0;
        if (t == short.class) return (short) 0;
        if (t == int.class) return 0;
        if (t == long.class) return 0L;
        if (t == float.class) return 0f;
        return 0d;
    }

    public static void main(String[] args) throws Exception {
        Field f = Class.forName("sun.misc.Unsafe").getDeclaredField("theUnsafe");
        f.setAccessible(true);
        Object unsafe = f.get(null);
        Method allocate = unsafe.getClass().getMethod("allocateInstance", Class.class);
        int calls = 0;
        List<String> unbound = new ArrayList<>();
        for (String name : REGISTERED) {
            Class<?> c = Class.forName(name);
            for (Method m : c.getDeclaredMethods()) {
                if (!Modifier.isNative(m.getModifiers())) continue;
                m.setAccessible(true);
                // An abstract class is called through the tests' subclass of it.
                Class<?> concrete = Modifier.isAbstract(c.getModifiers()) ? RecordingDisconnect.class : c;
                Object self = Modifier.isStatic(m.getModifiers()) ? null : allocate.invoke(unsafe, concrete);
                Class<?>[] types = m.getParameterTypes();
                Object[] values = new Object[types.length];
                for (int i = 0; i < types.length; i++) values[i] = defaultOf(types[i]);
                calls++;
                try {
                    m.invoke(self, values);
                } catch (InvocationTargetException e) {
                    if (e.getCause() instanceof UnsatisfiedLinkError) unbound.add(name + "." + m.getName());
                }
            }
        }
        System.out.println("called " + calls + " natives of " + REGISTERED.length + " classes");
        for (String u : unbound) System.out.println("unbound: " + u);
        System.out.println(unbound.isEmpty() ? "every native is bound" : "some natives are unbound");
        System.exit(unbound.isEmpty() ? 0 : 1);
    }
}
