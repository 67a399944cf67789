package qibtest;

import com.drel.qibrane.DirName;
import com.drel.qibrane.DirectoryEnumeration;
import com.drel.qibrane.DirectoryImpl;
import com.drel.qibrane.FutureResult;
import com.drel.qibrane.QibLibrary;
import com.drel.qibrane.QibraneImpl;
import com.drel.qibrane.zem.CVariableSet;
import com.drel.qibrane.zem.Parser;
import com.drel.qibrane.zem.Result;
import java.util.concurrent.atomic.AtomicLong;

// A long run of a Java client against a running daemon, for its memory:
//   SoakMain <domain> <port> <user> <password> <seconds> <threads> [<report every s> [<execute wait ms>]]
// Each thread logs in, searches, reads the host's attributes, runs executes and scripts, and logs
// out, over and over. Every report prints one line "soak: <s> logins=<n> executes=<n> scripts=<n>
// failures=<n> login_max_ms=<n> rss_kb=<n>"; the last line is "soak done" (exit 0) or "FAILED: ..." (exit 1).
public class SoakMain {
    static final AtomicLong logins = new AtomicLong();
    static final AtomicLong executes = new AtomicLong();
    static final AtomicLong scripts = new AtomicLong();
    static final AtomicLong failures = new AtomicLong();
    static final AtomicLong loginMaxMs = new AtomicLong();
    static long executeWaitMs = 30000;
    static volatile String firstFailure;

    static final String[] SCRIPTS = {
        "var a = []; for (var i = 0; i < 50; i++) a = a.concat(['v' + i]); console.print(a.join(','));",
        "var m = {}; for (var i = 0; i < 20; i++) m['k' + i] = {'n': i, 's': 'x' + i}; console.print(JSON.stringify(m));",
        "var s = ''; for (var i = 0; i < 30; i++) s += i; console.print(s.split('1').join('-'));",
        "var o = JSON.parse('{\"a\":[1,2,{\"b\":\"c\"}],\"d\":true}'); console.print(o.a[2].b + o.d);",
        "var t = 0; for (var i = 0; i < 200; i++) { t = t + i * 2; } console.print('t=' + t);",
    };

    static void failed(String what) {
        failures.incrementAndGet();
        if (firstFailure == null) firstFailure = what;
    }

    static long rssKb() {
        try {
            for (String l : java.nio.file.Files.readAllLines(java.nio.file.Paths.get("/proc/self/status")))
                if (l.startsWith("VmRSS:")) return Long.parseLong(l.replaceAll("[^0-9]", ""));
        } catch (Exception e) {
        }
        return -1;
    }

    static void runScripts(CVariableSet root) {
        for (String code : SCRIPTS) {
            CVariableSet vs = new CVariableSet(0);
            vs.open(root);
            Parser p = new Parser(code, "soak.js", vs);
            p.open(false);
            Result parsed = p.parseScript();
            Result r = parsed.ok ? p.executeScript(null, vs) : parsed;
            if (!r.ok) failed("script " + code + ": " + ScriptEngine.show(r));
            else if (r.value instanceof com.drel.qibrane.zem.CAny) {
                com.drel.qibrane.zem.CAny v = (com.drel.qibrane.zem.CAny) r.value;
                v.close(v._nativePtr);
            }
            p.close(p._nativePtr);
            vs.close(vs._nativePtr);
            scripts.incrementAndGet();
        }
    }

    static void round(QibraneImpl q, String domain, String port, String user, String password, CVariableSet root) {
        DirectoryImpl d;
        long began = System.nanoTime();
        try {
            d = (DirectoryImpl) q.authenticate(domain, "127.0.0.1", port, user, password, null);
        } catch (Exception e) {
            failed("login after " + (System.nanoTime() - began) / 1000000L + " ms: " + ClientMain.describe(e));
            return;
        }
        loginMaxMs.accumulateAndGet((System.nanoTime() - began) / 1000000L, Math::max);
        logins.incrementAndGet();
        String host = "//temp:hostname=127.0.0.1,port=" + port;
        try {
            DirectoryEnumeration e = d.search(new DirName(host + "/testobj:count=5"), false, null);
            while (e.next()) e.getAttributes();
            e.close(e._nativePtr);
            d.getAttributes(new DirName(host));
            for (int i = 0; i < 5; i++) {
                FutureResult f = i % 2 == 0
                        ? d.execute(new DirName(host), null, "getVersion", new Object[0])
                        : d.execute(new DirName(host + "/testobj:"), null, "echo", new Object[] {"soak " + i});
                if (!f.waitFor(executeWaitMs)) failed("execute did not complete in " + executeWaitMs + " ms");
                else if (f.isError()) failed("execute: " + ClientMain.describe(f.getException()));
                else executes.incrementAndGet();
                f.close(f._nativePtr);
            }
            for (int i = 0; i < 4; i++) runScripts(root);
        } catch (Exception e) {
            failed("round: " + ClientMain.describe(e));
        }
        d.logout();
    }

    public static void main(String[] args) throws Exception {
        final String domain = args[0], port = args[1], user = args[2], password = args[3];
        final long seconds = Long.parseLong(args[4]);
        int threads = Integer.parseInt(args[5]);
        long every = args.length > 6 ? Long.parseLong(args[6]) : 10;
        if (args.length > 7) executeWaitMs = Long.parseLong(args[7]);
        QibLibrary.start();
        final QibraneImpl q = new QibraneImpl();
        final long end = System.nanoTime() + seconds * 1000000000L;
        Thread[] ts = new Thread[threads];
        for (int t = 0; t < threads; t++) {
            ts[t] = new Thread(() -> {
                CVariableSet root = Parser.buildRootVarSet();
                while (System.nanoTime() < end) round(q, domain, port, user, password, root);
                root.close(root._nativePtr);
            });
            ts[t].start();
        }
        long start = System.nanoTime();
        boolean alive = true;
        while (alive) {
            alive = false;
            for (Thread t : ts) {
                t.join(every * 1000);
                if (t.isAlive()) {
                    alive = true;
                    break;
                }
            }
            System.out.println("soak: " + (System.nanoTime() - start) / 1000000000L + " logins=" + logins.get()
                    + " executes=" + executes.get() + " scripts=" + scripts.get() + " failures=" + failures.get()
                    + " login_max_ms=" + loginMaxMs.get() + " rss_kb=" + rssKb());
            System.out.flush();
        }
        if (failures.get() > 0 || logins.get() == 0) {
            System.out.println("FAILED: " + failures.get() + " failures, first: " + firstFailure);
            System.exit(1);
        }
        System.out.println("soak done");
        System.exit(0);
    }
}
