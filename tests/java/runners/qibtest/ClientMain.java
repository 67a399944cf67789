package qibtest;

import com.drel.qibrane.Attributes;
import com.drel.qibrane.DirName;
import com.drel.qibrane.DirectoryEnumeration;
import com.drel.qibrane.DirectoryException;
import com.drel.qibrane.DirectoryImpl;
import com.drel.qibrane.FutureResult;
import com.drel.qibrane.LoginException;
import com.drel.qibrane.QibInputStream;
import com.drel.qibrane.QibLibrary;
import com.drel.qibrane.QibOutputStream;
import com.drel.qibrane.QibraneImpl;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.util.Arrays;

// A Java client of a running daemon, as an application uses the binding:
//   ClientMain <domain> <port> <user> <password> <file to read> <file to write> <file it may not read>
// It logs in, searches, reads the host's attributes, asks its version, reads and writes files
// through the file-transfer port and logs out. Each step prints a line; the first failure prints "FAILED: ..." and exits 1.
public class ClientMain {
    static void fail(String what) {
        System.out.println("FAILED: " + what);
        System.out.flush();
        System.exit(1);
    }

    static void step(String what) {
        System.out.println("step: " + what);
        System.out.flush();
    }

    static String describe(Throwable t) {
        String s = t.getClass().getName();
        if (t instanceof DirectoryException) s += " " + ((DirectoryException) t).getErrorCode();
        return t.getMessage() != null ? s + ": " + t.getMessage() : s;
    }

    static String host;

    // The name of a file of the host: one component per part of its absolute path.
    static DirName fileName(String path) {
        StringBuilder b = new StringBuilder(host);
        for (String part : path.substring(1).split("/")) b.append("/file:name=\"").append(part).append('"');
        return new DirName(b.toString());
    }

    static byte[] readRemote(DirectoryImpl d, String path) throws Exception {
        QibInputStream in = new QibInputStream();
        in.internalOpen(d, fileName(path), null);
        try {
            java.io.ByteArrayOutputStream got = new java.io.ByteArrayOutputStream();
            byte[] buf = new byte[3000];
            int n;
            while ((n = in.internalRead(buf, 0, buf.length)) > 0) got.write(buf, 0, n);
            return got.toByteArray();
        } finally {
            in.internalClose();
        }
    }

    static void writeRemote(DirectoryImpl d, String path, byte[] body) throws Exception {
        QibOutputStream out = new QibOutputStream();
        out.openInternal(d, fileName(path), 0644);
        for (int at = 0; at < body.length; at += 5000)
            out.writeInternal(body, at, Math.min(5000, body.length - at));
        out.closeInternal();
    }

    public static void main(String[] args) throws Exception {
        String domain = args[0], port = args[1], user = args[2], password = args[3];
        String readPath = args[4], writePath = args[5], secretPath = args[6];
        QibLibrary.start();
        QibraneImpl q = new QibraneImpl();

        step("wrong password");
        try {
            q.authenticate(domain, "127.0.0.1", port, user, password + "-wrong", null);
            fail("a wrong password logged in");
        } catch (Exception e) {
            if (!(e instanceof LoginException) || ((LoginException) e).getErrorCode() != 20)
                fail("wrong password gave " + describe(e));
            System.out.println("wrong password: " + describe(e));
        }

        step("login");
        RecordingAuthUpdates updates = new RecordingAuthUpdates();
        DirectoryImpl d = (DirectoryImpl) q.authenticate(domain, "127.0.0.1", port, user, password, updates);
        System.out.println("progress: " + updates.seen());
        if (!updates.seen().contains("Login successful|D")) fail("no final progress text");

        // The daemon's host, reached by its address: a login directory's root is its domain.
        host = "//temp:hostname=127.0.0.1,port=" + port;
        step("search");
        DirectoryEnumeration e = d.search(new DirName(host + "/testobj:count=30"), false, null);
        int found = 0;
        while (e.next())
            if (e.getName() != null && e.getAttributes() != null) found++;
        e.close(e._nativePtr);
        System.out.println("found: " + found);
        Attributes a = d.getAttributes(new DirName(host));
        System.out.println("attributes: " + a);
        if (a == null || !a.toString().contains("agent-version")) fail("the host has no agent-version");

        step("getVersion");
        FutureResult f = d.execute(new DirName(host), null, "getVersion", new Object[0]);
        if (!f.waitFor(30000)) fail("getVersion did not complete");
        if (f.isError()) fail("getVersion: " + describe(f.getException()));
        System.out.println("version: " + f.getResult());
        f.close(f._nativePtr);

        step("read");
        byte[] want = Files.readAllBytes(Paths.get(readPath));
        byte[] got = readRemote(d, readPath);
        if (!Arrays.equals(want, got)) fail("read " + got.length + " bytes, the file has " + want.length);

        step("write");
        byte[] body = new byte[70000];
        for (int i = 0; i < body.length; i++) body[i] = (byte) (i * 31 + i / 7);
        writeRemote(d, writePath, body);
        if (!Arrays.equals(readRemote(d, writePath), body)) fail("the written file reads back different");

        step("refused read");
        try {
            readRemote(d, secretPath);
            fail("a file the user may not read was read");
        } catch (Exception x) {
            System.out.println("refused: " + describe(x));
        }

        step("logout");
        d.logout();
        System.out.println("client done");
        System.exit(0);
    }
}
