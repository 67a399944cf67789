package qibtest;

import com.drel.qibrane.Acl;
import com.drel.qibrane.Attributes;
import com.drel.qibrane.ClassEnumeration;
import com.drel.qibrane.DirName;
import com.drel.qibrane.DirNameEntry;
import com.drel.qibrane.DirectoryEnumeration;
import com.drel.qibrane.DirectoryException;
import com.drel.qibrane.DirectoryImpl;
import com.drel.qibrane.FutureResult;
import com.drel.qibrane.QibInputStream;
import com.drel.qibrane.QibOutputStream;

// The directory natives driven from Java as an application would; each answers a short text the
// tests compare, an exception as "<class> <code>: <message>".
public class DirCalls {
    // A Directory that is no DirectoryImpl.
    public static class Foreign implements com.drel.qibrane.Directory {}

    public static String describe(Throwable t) {
        String s = t.getClass().getSimpleName();
        if (t instanceof DirectoryException) s += " " + ((DirectoryException) t).getErrorCode();
        if (t.getMessage() != null) s += ": " + t.getMessage();
        return s;
    }

    static DirName name(String text) { return text == null ? null : new DirName(text); }

    // "<count> <first> <last>": the entries walked with their names and attributes.
    public static String search(DirectoryImpl d, String text, String[] attrs) {
        try {
            DirectoryEnumeration e = d.search(name(text), false, attrs);
            if (e == null) return "null";
            int n = 0;
            String first = "-", last = "-";
            boolean before = e.getName() == null && e.getAttributes() == null && e.getAcl() == null;
            while (e.next()) {
                DirNameEntry en = e.getName();
                Attributes a = e.getAttributes();
                String s = en + a.toString();
                if (n == 0) first = s;
                last = s;
                n++;
            }
            boolean after = e.getName() == null;
            e.close(e._nativePtr);
            return n + " " + first + " " + last + (before && after ? "" : " cursor-leak");
        } catch (Exception x) {
            return describe(x);
        }
    }

    // The same walk for the benchmark: entries seen.
    public static int walk(DirectoryImpl d, String text) throws Exception {
        DirectoryEnumeration e = d.search(new DirName(text), false, null);
        int n = 0;
        while (e.next()) {
            if (e.getName() != null && e.getAttributes() != null) n++;
        }
        e.close(e._nativePtr);
        return n;
    }

    // The search and its cursor alone, for the benchmark's breakdown.
    public static int count(DirectoryImpl d, String text) throws Exception {
        DirectoryEnumeration e = d.search(new DirName(text), false, null);
        int n = 0;
        while (e.next()) n++;
        e.close(e._nativePtr);
        return n;
    }

    public static String attributes(DirectoryImpl d, String text) {
        try {
            return String.valueOf(d.getAttributes(name(text)));
        } catch (Exception x) {
            return describe(x);
        }
    }

    public static String acl(DirectoryImpl d, String text) {
        try {
            Acl a = d.getAcl(name(text));
            return a == null ? "null" : "acl[" + a.getEncodedAcl() + "]";
        } catch (Exception x) {
            return describe(x);
        }
    }

    public static String list(DirectoryImpl d, String text) {
        try {
            ClassEnumeration e = d.list(name(text));
            if (e == null) return "null";
            StringBuilder b = new StringBuilder();
            while (e.next()) b.append(b.length() == 0 ? "" : ",").append(e.get());
            e.close(e._nativePtr);
            return b.toString();
        } catch (Exception x) {
            return describe(x);
        }
    }

    // Runs the execute, waits for it and the listener, and describes the outcome.
    public static String execute(DirectoryImpl d, String text, String op, Object[] args) {
        try {
            // A close stops the listener: it is closed only once the listener was heard.
            java.util.concurrent.CountDownLatch heard = new java.util.concurrent.CountDownLatch(1);
            RecordingFutureListener recording = new RecordingFutureListener(false);
            FutureResult f = d.execute(name(text), r -> {
                recording.onComplete(r);
                heard.countDown();
            }, op, args);
            if (!f.waitFor(20000)) return "no completion";
            String out;
            if (f.isError()) {
                Exception e = f.getException();
                out = "error " + describe(e);
                if (e instanceof DirectoryException) {
                    DirectoryException de = (DirectoryException) e;
                    out += " key=" + de.getUserMessageKey();
                    out += " objects=" + java.util.Arrays.toString(de.getUserObjects());
                }
                out += " result=" + f.getResult();
            } else {
                out = "value " + Conv.show(f.getResult()) + " exception=" + f.getException();
            }
            heard.await(20000, java.util.concurrent.TimeUnit.MILLISECONDS);
            f.close(f._nativePtr);
            return out;
        } catch (Exception x) {
            return describe(x);
        }
    }

    public static String logout(DirectoryImpl d) {
        d.logout();
        return "ok";
    }

    // ---- streams

    // Reads the stream to its end in reads of the given size; "<bytes as text>|<last result>".
    public static String readAll(DirectoryImpl d, String text, int chunk) {
        QibInputStream in = new QibInputStream();
        try {
            in.internalOpen(d, name(text), null);
            StringBuilder b = new StringBuilder();
            byte[] buf = new byte[chunk];
            int n;
            while ((n = in.internalRead(buf, 0, chunk)) > 0) b.append(new String(buf, 0, n, "UTF-8"));
            String out = b + "|" + n + "|" + in.internalRead(buf, 0, chunk);
            in.internalClose();
            in.internalClose();
            return out;
        } catch (Exception x) {
            if (in.nativePtr != 0) in.internalClose();
            return describe(x);
        }
    }

    // One read into an array of size bytes filled with '.', at offset and length: "<result> <array>".
    public static String readInto(DirectoryImpl d, String text, int size, int offset, int length) {
        QibInputStream in = new QibInputStream();
        try {
            in.internalOpen(d, name(text), null);
            byte[] buf = new byte[size];
            java.util.Arrays.fill(buf, (byte) '.');
            String out;
            try {
                int n = in.internalRead(buf, offset, length);
                out = n + " " + new String(buf, "UTF-8");
            } catch (Exception x) {
                out = describe(x) + " " + new String(buf, "UTF-8");
            }
            in.internalClose();
            return out;
        } catch (Exception x) {
            if (in.nativePtr != 0) in.internalClose();
            return describe(x);
        }
    }

    public static String openRead(Object directory, String text) {
        QibInputStream in = new QibInputStream();
        try {
            in.internalOpen((com.drel.qibrane.Directory) directory, name(text), null);
            in.internalClose();
            return "opened";
        } catch (Exception x) {
            return describe(x) + " ptr=" + in.nativePtr;
        }
    }

    public static String openWrite(Object directory, String text) {
        QibOutputStream out = new QibOutputStream();
        try {
            out.openInternal((com.drel.qibrane.Directory) directory, name(text), 0644);
            out.closeInternal();
            return "opened";
        } catch (Exception x) {
            return describe(x) + " ptr=" + out.nativePtr;
        }
    }

    // Writes text in pieces of the given size, then closes: "ok", or where it failed.
    public static String writeAll(DirectoryImpl d, String text, String body, int piece) {
        QibOutputStream out = new QibOutputStream();
        try {
            out.openInternal(d, name(text), 0644);
        } catch (Exception x) {
            return "open " + describe(x);
        }
        byte[] bytes = body.getBytes(java.nio.charset.StandardCharsets.UTF_8);
        try {
            for (int at = 0; at < bytes.length; at += piece)
                out.writeInternal(bytes, at, Math.min(piece, bytes.length - at));
        } catch (Exception x) {
            try {
                out.closeInternal();
            } catch (Exception ignored) {
            }
            return "write " + describe(x);
        }
        try {
            out.closeInternal();
            out.closeInternal();
            return "ok";
        } catch (Exception x) {
            return "close " + describe(x);
        }
    }

    // The bounds cases of a write on an open stream: what each call threw.
    public static String writeBounds(DirectoryImpl d, String text) throws Exception {
        QibOutputStream out = new QibOutputStream();
        out.openInternal(d, name(text), 0644);
        byte[] b = "abcdef".getBytes("UTF-8");
        int[][] cases = {{-1, 2}, {0, -1}, {7, 0}, {4, 100}, {6, 1}, {0, 0}};
        StringBuilder s = new StringBuilder();
        for (int[] c : cases) {
            try {
                out.writeInternal(b, c[0], c[1]);
                s.append("ok;");
            } catch (Exception x) {
                s.append(x.getClass().getSimpleName()).append(';');
            }
        }
        out.closeInternal();
        return s.toString();
    }
}
