package qibtest;

import com.drel.qibrane.DirName;
import com.drel.qibrane.DirNameEntry;
import com.drel.qibrane.QibLibrary;
import com.drel.qibrane.QibraneImpl;
import java.nio.file.Files;
import java.nio.file.Path;

// The natives a VM binds by their JNI names only, in a process that never registers any: start, the
// two log switches and both createFromString. Exits 0 when each did its work.
public class ByNameMain {
    static void check(boolean ok, String what) {
        System.out.println((ok ? "ok: " : "FAILED: ") + what);
        if (!ok) System.exit(1);
    }

    public static void main(String[] args) throws Exception {
        QibLibrary.start();
        Path log = Files.createTempFile("qib-byname", ".log");
        try {
            QibLibrary.setLog(log.toString());
            new QibraneImpl().log("by-name log line");
            check(new String(Files.readAllBytes(log), "UTF-8").contains("by-name log line"), "setLog");
            QibLibrary.logToStdout();
            new QibraneImpl().log("by-name stdout line");
            check(new String(Files.readAllBytes(log), "UTF-8").contains("by-name stdout line"),
                  "logToStdout keeps the file");
        } finally {
            Files.deleteIfExists(log);
        }
        DirName n = DirName.createFromString("/host:name=h1/file:name=\"a b\"");
        check(n != null && n.toString().contains("h1"), "DirName.createFromString: " + n);
        DirNameEntry e = DirNameEntry.createFromString("file:name=\"x\"");
        check(e != null && e.toString().contains("file"), "DirNameEntry.createFromString: " + e);
        System.out.println("every native bound by name works");
        System.exit(0);
    }
}
