package qibtest;

import java.io.ByteArrayInputStream;
import java.io.ByteArrayOutputStream;
import java.io.ObjectInputStream;
import java.io.ObjectOutputStream;

// The Java side of the conversion benchmark.
public class ConvBench {
    public static Object twenty() { return com.drel.qibtest.Twenty.sample(); }

    public static void register() {
        new com.drel.qibrane.QibraneImpl().registerClass(7800, com.drel.qibtest.Twenty.class);
    }

    public static boolean same(Object a, Object b) {
        return ((com.drel.qibtest.Twenty) a).same((com.drel.qibtest.Twenty) b);
    }

    // Bytes of one serialization of o.
    public static int serializedSize(Object o) throws Exception {
        ByteArrayOutputStream bout = new ByteArrayOutputStream();
        ObjectOutputStream out = new ObjectOutputStream(bout);
        out.writeObject(o);
        out.flush();
        return bout.size();
    }

    // n round trips of o through a fresh pair of object streams each, as a message would; the last copy.
    public static Object serialRoundTrips(Object o, int n) throws Exception {
        Object back = null;
        for (int i = 0; i < n; i++) {
            ByteArrayOutputStream bout = new ByteArrayOutputStream();
            ObjectOutputStream out = new ObjectOutputStream(bout);
            out.writeObject(o);
            out.flush();
            ObjectInputStream in = new ObjectInputStream(new ByteArrayInputStream(bout.toByteArray()));
            back = in.readObject();
        }
        return back;
    }
}
