package qibtest;

import com.drel.qibrane.Attribute;
import com.drel.qibrane.Attributes;

// Values a careless or hostile application hands the binding: its own Any in an Attributes, maps and
// arrays that contain themselves, and nesting deeper than any message can carry.
public class Hostile {
    // An application's own Any: it is no Attribute and has no core value.
    public static class OwnAny implements com.drel.qibrane.Any {}

    public static Object withValue(com.drel.qibrane.Any odd) {
        Attributes a = new Attributes();
        a.setAttribute("before", new Attribute(1), 0);
        a.setAttribute("odd", odd, 0);
        a.setAttribute("after", new Attribute("x"), 0);
        return a;
    }
    public static Object ownAny() { return withValue(new OwnAny()); }

    public static Object selfMap() {
        Attributes a = new Attributes();
        a.setAttribute("n", new Attribute(1), 0);
        a.setAttribute("self", new Attribute((Object) a), 0);
        return a;
    }
    public static Object selfArray() {
        Object[] a = new Object[2];
        a[0] = "first";
        a[1] = a;
        return a;
    }
    // Attributes n levels deep, each holding its level and the next one under "in".
    public static Object nested(int n) {
        Attributes inner = null;
        for (int i = n; i > 0; i--) {
            Attributes a = new Attributes();
            a.setAttribute("level", new Attribute(i), 0);
            if (inner != null) a.setAttribute("in", new Attribute((Object) inner), 0);
            inner = a;
        }
        return inner;
    }
    public static Object nestedArray(int n) {
        Object[] inner = new Object[] {"bottom"};
        for (int i = 1; i < n; i++) inner = new Object[] {i, inner};
        return inner;
    }
}
