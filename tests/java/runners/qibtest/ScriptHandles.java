package qibtest;

import com.drel.qibrane.zem.CAny;
import com.drel.qibrane.zem.CAnyArray;
import com.drel.qibrane.zem.CAnyMap;
import com.drel.qibrane.zem.CVariableSet;
import com.drel.qibrane.zem.Parser;
import com.drel.qibrane.zem.Result;
import com.drel.qibrane.MultiTypeString;
import com.drel.qibrane.zem.Strings;
import com.drel.qibrane.zem.impl.ZemMapCImpl;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.atomic.AtomicInteger;

// Script values and parsers that cross Java threads, as an application may hand them on: each method
// gives one line for the native test.
public class ScriptHandles {
    static final String RING = "var f; function f() { var o = {}; var a = [o]; o.a = a; }; f();";

    // A script writes a map and an array into m, which the root scope holds; this thread then drops
    // the variable and hands m to a second thread, which sets and clears its entries while this one
    // runs scripts that make rings, each with a parser of its own, for up to ms milliseconds.
    public static String handOver(int rounds, long ms, boolean sameScope) throws InterruptedException {
        CVariableSet root = Parser.buildRootVarSet();
        CAnyMap m = new CAnyMap(0);
        m.create();
        root.defineVariable("m", m);
        String first = ScriptEngine.run("m.c = {}; m.d = [1];", root, false);
        root.unsetVariable("m");
        AtomicBoolean done = new AtomicBoolean();
        Thread other = new Thread(() -> {
            while (!done.get()) {
                m.clear();
                for (int k = 0; k < 16; k++) m.setAttribute("e" + k, k, 0);
            }
            m.close(m._nativePtr);
        });
        other.start();
        long end = System.currentTimeMillis() + ms;
        String failed = null;
        for (int i = 0; i < rounds && failed == null && System.currentTimeMillis() < end; i++) {
            CVariableSet scope = sameScope ? root : Parser.buildRootVarSet();
            String r = ScriptEngine.run(RING, scope, false);
            if (!sameScope) scope.close(scope._nativePtr);
            if (!r.startsWith("ok")) failed = r;
        }
        done.set(true);
        other.join();
        root.close(root._nativePtr);
        return failed != null ? "ring run " + failed : first;
    }

    // A map of 3,000 entries closed while another thread writes it as JSON, rounds times: the text
    // is whole, or null when the close came first.
    public static String closeDuringToJSON(int rounds) throws InterruptedException {
        CAnyMap whole = filled();
        String expected = whole.toJSON();
        whole.close(whole._nativePtr);
        for (int r = 0; r < rounds; r++) {
            CAnyMap m = filled();
            CountDownLatch started = new CountDownLatch(1);
            String[] got = new String[1];
            Thread t = new Thread(() -> {
                started.countDown();
                got[0] = m.toJSON();
            });
            t.start();
            started.await();
            m.close(m._nativePtr);
            t.join();
            if (got[0] == null) continue;
            if (!got[0].equals(expected)) return "round " + r + " gave " + got[0].length() + " characters";
        }
        return "whole or none";
    }

    static CAnyMap filled() {
        CAnyMap m = new CAnyMap(0);
        m.create();
        for (int k = 0; k < 3000; k++) m.setAttribute("k" + k, k, 0);
        return m;
    }

    // A parser closed while another thread runs its script, rounds times: the run ends whole.
    public static String closeDuringRun(int rounds) throws InterruptedException {
        CVariableSet root = Parser.buildRootVarSet();
        String code = "var s = 0; for (var i = 0; i < 500; i++) { var o = {}; o.me = o; s = s + i; } s;";
        for (int r = 0; r < rounds; r++) {
            Parser p = new Parser(code, "run.js", root);
            p.open(false);
            long key = p._nativePtr;
            CountDownLatch started = new CountDownLatch(1);
            Result[] got = new Result[1];
            Thread t = new Thread(() -> {
                started.countDown();
                Result parsed = p.parseScript();
                if (parsed != null && parsed.ok) got[0] = p.executeScript(null, root);
            });
            t.start();
            started.await();
            p.close(key);
            t.join();
            if (got[0] != null && !got[0].ok) return "round " + r + " failed: " + ScriptEngine.show(got[0]);
        }
        root.close(root._nativePtr);
        return "runs whole";
    }

    // Each kind of handle closed twice, with a new one of the same kind made between: the second close
    // leaves the new one alone, and the closed one gives nothing.
    public static String closeTwice() {
        StringBuilder b = new StringBuilder();

        CAnyMap m = new CAnyMap(0);
        m.create();
        long key = m._nativePtr;
        m.close(key);
        CAnyMap m2 = new CAnyMap(0);
        m2.create();
        m2.setAttribute("x", 1, 0);
        m.close(key);
        b.append("map=").append(m2.toJSON()).append("/").append(m.toJSON());
        m2.close(m2._nativePtr);

        CAnyArray a = new CAnyArray(0);
        a.create();
        key = a._nativePtr;
        a.close(key);
        CAnyArray a2 = new CAnyArray(0);
        a2.create();
        a2.add(CAny.createString("y"));
        a.close(key);
        b.append(" array=").append(a2.size()).append("/").append(a.size());
        a2.close(a2._nativePtr);

        CAny s = CAny.createString("one");
        key = s._nativePtr;
        s.close(key);
        CAny s2 = CAny.createString("two");
        s.close(key);
        b.append(" any=").append(s2.getString()).append("/").append(s.isNull());
        s2.close(s2._nativePtr);

        ZemMapCImpl z = ZemMapCImpl.create();
        key = z._nativePtr;
        z.close(key);
        ZemMapCImpl z2 = ZemMapCImpl.create();
        z2.setAttribute("n", 5);
        z.close(key);
        b.append(" zemmap=").append(z2.size()).append("/").append(z.size());
        z2.close(z2._nativePtr);

        CVariableSet root = Parser.buildRootVarSet();
        Parser p = new Parser("1 + 1", "twice.js", root);
        p.open(false);
        key = p._nativePtr;
        p.close(key);
        Parser p2 = new Parser("2 + 3", "twice.js", root);
        p2.open(false);
        p.close(key);
        Result parsed = p2.parse();
        Result r = parsed != null && parsed.ok ? p2.executeExpression(null, root) : parsed;
        b.append(" parser=").append(ScriptEngine.show(r)).append("/").append(p.parse() == null);
        p2.close(p2._nativePtr);
        root.close(root._nativePtr);
        return b.toString();
    }

    // A root scope holding m, a map of 400 entries Java made or a script made and Java took out with
    // getVariable; an expression writes containers into m and leaves its parser holding the scope.
    // m goes to a second thread, which empties and refills it, and the scope is released: by its
    // close, the parser closed first, or by the parser's close after the scope's. rounds times.
    public static String closeAfterHandOver(int rounds, boolean scriptMade, boolean closeParserLast)
            throws InterruptedException {
        for (int r = 0; r < rounds; r++) {
            CVariableSet root = Parser.buildRootVarSet();
            if (scriptMade) {
                String made = ScriptEngine.run("var m = {}; for (var i = 0; i < 400; i++) { m['k' + i] = {}; }", root, false);
                if (!made.startsWith("ok")) return "making m: " + made;
            } else {
                CAnyMap mine = new CAnyMap(0);
                mine.create();
                for (int k = 0; k < 400; k++) mine.setAttribute("k" + k, k, 0);
                root.defineVariable("m", mine);
                mine.close(mine._nativePtr);
            }
            Parser p = new Parser("m.c = [{}, 1]", "handed.js", root);
            p.open(false);
            Result parsed = p.parse();
            Result ran = parsed != null && parsed.ok ? p.executeExpression(null, root) : parsed;
            if (ran == null || !ran.ok) return "round " + r + ": " + ScriptEngine.show(ran);
            Object got = root.getVariable("m");
            if (!(got instanceof CAnyMap)) return "round " + r + ": m is " + got;
            CAnyMap m = (CAnyMap) got;
            AtomicBoolean done = new AtomicBoolean();
            CountDownLatch cycled = new CountDownLatch(1);
            Thread other = new Thread(() -> {
                while (!done.get()) {
                    m.clear();
                    for (int k = 0; k < 400; k++) m.setAttribute("e" + k, k, 0);
                    cycled.countDown();
                }
                m.close(m._nativePtr);
            });
            other.start();
            cycled.await();
            if (closeParserLast) {
                root.close(root._nativePtr);
                p.close(p._nativePtr);
            } else {
                p.close(p._nativePtr);
                root.close(root._nativePtr);
            }
            done.set(true);
            other.join();
        }
        return "released";
    }

    // A root scope closed while another thread calls one of its natives, rounds times: the native
    // ends whole (or finds the scope closed), and the scope goes after it.
    public static String closeDuringVariableSetCall(String which, int rounds) throws InterruptedException {
        for (int r = 0; r < rounds; r++) {
            CVariableSet vs = Parser.buildRootVarSet();
            CVariableSet sub = ScriptEngine.scope(null);
            vs.defineVariable("x", 1);
            CountDownLatch started = new CountDownLatch(1);
            Throwable[] failed = new Throwable[1];
            Thread t = new Thread(() -> {
                try {
                    for (int i = 0; i < 400; i++) {
                        if (i == 1) started.countDown();
                        call(vs, sub, which, i);
                    }
                } catch (Throwable e) {
                    failed[0] = e;
                }
                started.countDown();
            });
            t.start();
            started.await();
            vs.close(vs._nativePtr);
            t.join();
            sub.close(sub._nativePtr);
            if (failed[0] != null) return which + " threw " + failed[0];
        }
        return "safe";
    }

    static void call(CVariableSet vs, CVariableSet sub, String which, int i) {
        switch (which) {
            case "isDefined": vs.isDefined("x"); break;
            case "defineVariable": vs.defineVariable("d" + (i % 8)); break;
            case "defineVariableValue": vs.defineVariable("d" + (i % 8), i); break;
            case "setVariable": vs.setVariable("s" + (i % 8), i); break;
            case "getVariable": vs.getVariable("x"); break;
            case "unsetVariable": vs.unsetVariable("d" + (i % 8)); break;
            case "getSubSet": vs.getSubSet("sub"); break;
            case "setSubSet": vs.setSubSet("sub", sub); break;
            case "defineSubSet": vs.defineSubSet("sub", sub); break;
            case "getLocalVariables": vs.getLocalVariables(); break;
            case "clear": vs.clear(); break;
            default: throw new IllegalArgumentException(which);
        }
    }

    // A variable set closed twice, a new one made between: the second close leaves the new one alone,
    // and the closed one gives nothing.
    public static String closeVariableSetTwice() {
        CVariableSet vs = Parser.buildRootVarSet();
        long key = vs._nativePtr;
        vs.close(key);
        CVariableSet vs2 = Parser.buildRootVarSet();
        vs2.defineVariable("y", 2);
        vs._nativePtr = key;
        vs.close(key);
        String out = vs2.getVariable("y") + "/" + vs.getVariable("y") + "/" + vs.isDefined("y");
        vs2.close(vs2._nativePtr);
        return out;
    }

    // Threads share root, as the binding's own callers do: one runs a script that writes a ring
    // into a global map, over and over, while this one evaluates "1 + 1" with a new parser and
    // closes it, or runs once in a child variable set and closes that, for up to ms milliseconds.
    public static String closesRacingRuns(boolean childScopes, long ms) throws InterruptedException {
        CVariableSet root = Parser.buildRootVarSet();
        String setup = ScriptEngine.run("var g = {}; var i = 0;", root, false);
        if (!setup.startsWith("ok")) return "setup " + setup;
        AtomicBoolean done = new AtomicBoolean();
        Thread writer = new Thread(() -> {
            while (!done.get()) ScriptEngine.run("for (var k = 0; k < 200; k++) { g.a = {}; g.b = [i]; g.me = g; i++; }", root, false);
        });
        writer.start();
        long end = System.currentTimeMillis() + ms;
        String failed = null;
        while (failed == null && System.currentTimeMillis() < end) {
            String r;
            if (childScopes) {
                CVariableSet child = ScriptEngine.scope(root);
                r = ScriptEngine.run("var x = {}; x.me = x; g.c = [x];", child, false);
                child.close(child._nativePtr);
            } else {
                r = ScriptEngine.run("1 + 1", root, true);
            }
            if (!r.startsWith("ok")) failed = r;
        }
        done.set(true);
        writer.join();
        root.close(root._nativePtr);
        return failed != null ? failed : "closed";
    }

    // runs runs on root, which holds a probe as "probe": each leaves a ring holding a fresh probe,
    // which Java then takes part in (how: "getVariable", "isDefined", "array" or "map" Java gives
    // each run for the ring, "result" returned and its handle closed). Gives the most probes a script saw alive,
    // read every 500 runs.
    public static String ringsStayFew(CVariableSet root, String how, int runs) {
        String ring = "var o = {}; o.me = o; o.p = probe.fresh;";
        if (how.equals("result")) {
            String made = ScriptEngine.run("var mk; function mk() { " + ring + " return o; };", root, false);
            if (!made.startsWith("ok")) return "mk: " + made;
        }
        String code = how.equals("result") ? "mk()"
                : how.equals("array") ? "m[0] = {}; m[0].m = m; m[0].p = probe.fresh;"
                : how.equals("map") ? "m.r = {}; m.r.m = m; m.r.p = probe.fresh;"
                : ring;
        boolean expression = how.equals("result");
        Parser p = new Parser(code, "rings.js", root);
        p.open(false);
        Result parsed = expression ? p.parse() : p.parseScript();
        if (!parsed.ok) return "parse " + ScriptEngine.show(parsed);
        Parser count = new Parser("probe.live", "count.js", root);
        count.open(false);
        count.parse();
        int most = 0;
        for (int i = 0; i < runs; i++) {
            if (how.equals("array")) root.defineVariable("m", new Object[] {1});
            if (how.equals("map")) {
                CAnyMap m = new CAnyMap(0);
                m.create();
                root.defineVariable("m", m);
                m.close(m._nativePtr);
            }
            Result r = expression ? p.executeExpression(null, root) : p.executeScript(null, root);
            if (r == null || !r.ok) return "run " + i + ": " + ScriptEngine.show(r);
            if (r.value instanceof CAny) ((CAny) r.value).close(((CAny) r.value)._nativePtr);
            if (how.equals("getVariable")) {
                Object o = root.getVariable("o");
                if (!(o instanceof CAnyMap)) return "o is " + o;
                ((CAnyMap) o).close(((CAnyMap) o)._nativePtr);
            } else if (how.equals("isDefined") && !root.isDefined("o")) {
                return "o not defined";
            }
            if (i % 500 == 499) {
                Result c = count.executeExpression(null, root);
                CAny v = (CAny) c.value;
                most = Math.max(most, v.getInt32());
                v.close(v._nativePtr);
            }
        }
        count.close(count._nativePtr);
        p.close(p._nativePtr);
        return "most " + (most <= 4 ? "few" : String.valueOf(most));
    }

    // Two roots each hold a map; two threads put each one's map into the other's, one each way,
    // for ms milliseconds, and then join within bound milliseconds. "done" when both ended; a put
    // refused while the other thread waits the other way round is tried again.
    public static String crossHeapPuts(long ms, long bound) throws InterruptedException {
        CVariableSet a = Parser.buildRootVarSet();
        CVariableSet b = Parser.buildRootVarSet();
        ScriptEngine.run("var m = {};", a, false);
        ScriptEngine.run("var m = {};", b, false);
        CAnyMap ma = (CAnyMap) a.getVariable("m");
        CAnyMap mb = (CAnyMap) b.getVariable("m");
        long end = System.currentTimeMillis() + ms;
        Thread[] t = new Thread[2];
        for (int k = 0; k < 2; k++) {
            CAnyMap to = k == 0 ? ma : mb;
            CAnyMap from = k == 0 ? mb : ma;
            t[k] = new Thread(() -> {
                while (System.currentTimeMillis() < end) {
                    try {
                        to.setAttribute("o", from);
                    } catch (IllegalStateException e) {
                        // Refused: the other thread holds from's heap and waits for to's.
                    }
                    to.setAttribute("o", 1, 0);
                }
            });
            // A stuck one must not keep the VM from ending.
            t[k].setDaemon(true);
            t[k].start();
        }
        for (Thread x : t) x.join(ms + bound);
        if (t[0].isAlive() || t[1].isAlive()) return "stuck";
        ma.close(ma._nativePtr);
        mb.close(mb._nativePtr);
        a.close(a._nativePtr);
        b.close(b._nativePtr);
        return "done";
    }

    // Root b's map m, taken out as a CAny, becomes a's variable x; one thread writes into x by runs
    // on a while this one opens and closes child variable sets of b (each close collects b's
    // rings), for up to ms milliseconds: b's collections never read m while a's run changes it.
    public static String valueOfAnotherHeapRaces(long ms) throws InterruptedException {
        CVariableSet a = Parser.buildRootVarSet();
        CVariableSet b = Parser.buildRootVarSet();
        String setup = ScriptEngine.run("var m = {}; for (var k = 0; k < 300; k++) { m['k' + k] = {}; m['k' + k].m = m; }", b, false);
        if (!setup.startsWith("ok")) return "setup " + setup;
        Parser get = new Parser("m", "get.js", b);
        get.open(false);
        get.parse();
        Result r = get.executeExpression(null, b);
        get.close(get._nativePtr);
        if (r == null || !(r.value instanceof CAny)) return "m: " + ScriptEngine.show(r);
        CAny m = (CAny) r.value;
        a.setVariable("x", m);
        m.close(m._nativePtr);
        AtomicBoolean done = new AtomicBoolean();
        String[] wrote = new String[1];
        Thread writer = new Thread(() -> {
            while (!done.get() && wrote[0] == null) {
                String w = ScriptEngine.run("for (var k = 0; k < 300; k++) { x['k' + k] = {}; x['k' + k].m = x; }", a, false);
                if (!w.startsWith("ok")) wrote[0] = w;
            }
        });
        writer.start();
        long end = System.currentTimeMillis() + ms;
        while (System.currentTimeMillis() < end) {
            CVariableSet child = ScriptEngine.scope(b);
            child.close(child._nativePtr);
        }
        done.set(true);
        writer.join();
        a.close(a._nativePtr);
        b.close(b._nativePtr);
        return wrote[0] != null ? "writer " + wrote[0] : "closed";
    }

    // Registered as "Sub": a script calls eval, which runs a script of its own on a root of its own.
    public static class Sub {
        public static int objectID = 20041;
        public static Object eval() {
            CVariableSet vs = Parser.buildRootVarSet();
            String r = ScriptEngine.run("1 + 1", vs, true);
            vs.close(vs._nativePtr);
            return r.startsWith("ok value='2'") ? 2 : -1;
        }
    }

    // Registered as "Slow": a script calls work, which stays in Java until released or ms pass.
    public static class Slow {
        public static int objectID = 20042;
        static volatile CountDownLatch entered = new CountDownLatch(1);
        static volatile CountDownLatch release = new CountDownLatch(1);
        static volatile boolean inside;
        public static Object work(Integer ms) throws InterruptedException {
            inside = true;
            entered.countDown();
            release.await(ms, TimeUnit.MILLISECONDS);
            inside = false;
            return 0;
        }
    }

    // Registered as "Thrower": a script calls fail, whose exception's message waits (at most ms) for
    // another thread to read a variable, and tells whether it did.
    public static class Thrower {
        public static int objectID = 20043;
        static volatile CountDownLatch inMessage = new CountDownLatch(1);
        static volatile CountDownLatch readDone = new CountDownLatch(1);
        static volatile boolean sawRead;
        static volatile long ms;
        public static Object fail() {
            throw new IllegalArgumentException() {
                @Override
                public String getMessage() {
                    inMessage.countDown();
                    try {
                        if (readDone.await(ms, TimeUnit.MILLISECONDS)) sawRead = true;
                    } catch (InterruptedException e) {
                        Thread.currentThread().interrupt();
                    }
                    return "slow message";
                }
            };
        }
    }

    // Registered as "Teller": its text, asked while a script writes a map that holds it, empties
    // that map (through the map's handle) once.
    public static class Teller {
        public static int objectID = 20044;
        static volatile CAnyMap target;
        public static Object make() { return new Teller(); }
        public String toJSON() {
            CAnyMap m = target;
            target = null;
            if (m != null) m.clear();
            return "\"told\"";
        }
    }

    // A map is written out while a Java object it holds, asked for its text, empties the map: the
    // run reads nothing freed. The run's outcome.
    public static String mapEmptiedWhileItsJavaObjectIsTold(String how) {
        Parser.registerPrototype(Teller.class);
        CVariableSet a = Parser.buildRootVarSet();
        String r = ScriptEngine.run("var state = {}; state.head = [1, {'h': 2}]; state.obj = Teller.make();"
                + " state.tail = {'k': [1, 2]}; var box = [state.obj, {'b': 1}, state.tail];", a, false);
        if (!r.startsWith("ok")) return "setup " + r;
        CAnyMap state = (CAnyMap) a.getVariable("state");
        Teller.target = state;
        String code = how.equals("map") ? "var s = '' + state;" : "var s = '' + box; box.length = 0;";
        if (how.equals("array")) {
            // The array's own walk: the Java object empties the map an element refers to.
            code = "var s = '' + box;";
        }
        r = ScriptEngine.run(code, a, false);
        state.close(state._nativePtr);
        a.close(a._nativePtr);
        return r.startsWith("ok") || r.startsWith("failed") ? "ended" : r;
    }

    // Registered as "Cross": go(k), in the first two calls, meets the other call (at most ms) and
    // then runs the other script's parser on its root.
    public static class Cross {
        public static int objectID = 20045;
        static volatile Parser[] parsers;
        static volatile CVariableSet[] roots;
        static volatile long ms;
        static final AtomicInteger calls = new AtomicInteger();
        static final AtomicInteger met = new AtomicInteger();
        static final AtomicInteger refused = new AtomicInteger();
        static final AtomicInteger ran = new AtomicInteger();
        public static Object go(Integer k) throws InterruptedException {
            if (calls.incrementAndGet() > 2) return 0;
            met.incrementAndGet();
            long end = System.currentTimeMillis() + ms;
            while (met.get() < 2 && System.currentTimeMillis() < end) Thread.sleep(1);
            int other = 1 - k;
            try {
                Result r = parsers[other].executeScript(null, roots[other]);
                if (r != null && r.ok) ran.incrementAndGet();
            } catch (IllegalStateException e) {
                refused.incrementAndGet();
            }
            return 0;
        }
    }

    public static class Self {
        public static int objectID = 20047;
        static volatile Parser parser;
        static volatile CVariableSet root;
        static volatile boolean reopen;
        // Runs, parses and traces again the parser whose run called it, then opens it afresh when
        // asked: the number of refusals.
        public static Object go(Integer k) {
            int refused = 0;
            for (int step = 0; step < 4; step++) {
                try {
                    if (step == 0) parser.executeScript(null, root);
                    if (step == 1) parser.executeExpression(null, root);
                    if (step == 2) parser.parseScript();
                    if (step == 3) parser.setLogLevel(1);
                } catch (IllegalStateException e) {
                    refused++;
                }
            }
            if (reopen) parser.open(true);
            return refused;
        }
    }

    // A script calls Java that runs, parses or traces that script's own parser again (and, with
    // reopen, opens it afresh): each is refused and the calling run goes on with what it had. Its
    // value and output, what failed, or "stuck" when the run had not ended within bound ms.
    public static String parserRunFromItsOwnRun(long bound, boolean reopen) throws InterruptedException {
        Parser.registerPrototype(Self.class);
        CVariableSet root = Parser.buildRootVarSet();
        Parser p = new Parser("<?JS var g; function g(a) { var x = a + 1; var r = Self.go(0); var z = [x, r]; return z; }; "
                + "var y = g(4); ?><? y ?>", "self.js", root);
        p.open(true);
        p.parseScript();
        Self.parser = p;
        Self.root = root;
        Self.reopen = reopen;
        String[] out = {null};
        Thread t = new Thread(() -> {
            Result r = p.executeScript(null, root);
            out[0] = r != null && r.ok && r.value instanceof CAny ? ((CAny) r.value).getString() + " / " + r.output
                                                                  : "failed: " + ScriptEngine.show(r);
            if (r != null) drop(r.value);
        });
        // A stuck run must not keep the VM from ending.
        t.setDaemon(true);
        t.start();
        t.join(bound);
        if (t.isAlive()) return "stuck";
        p.close(p._nativePtr);
        root.close(root._nativePtr);
        return out[0];
    }

    // Script A on parser P1 calls Java that runs P2 while script B on P2 calls Java that runs P1:
    // one nested run is refused and the other runs once A has ended, instead of both waiting for good.
    public static String parsersRunningEachOther(long bound) throws InterruptedException {
        Parser.registerPrototype(Cross.class);
        Cross.calls.set(0);
        Cross.met.set(0);
        Cross.refused.set(0);
        Cross.ran.set(0);
        Cross.ms = bound;
        CVariableSet[] roots = {Parser.buildRootVarSet(), Parser.buildRootVarSet()};
        Parser[] parsers = new Parser[2];
        for (int k = 0; k < 2; k++) {
            parsers[k] = new Parser("Cross.go(" + k + ");", "cross.js", roots[k]);
            parsers[k].open(false);
            parsers[k].parseScript();
        }
        Cross.parsers = parsers;
        Cross.roots = roots;
        Thread[] t = new Thread[2];
        for (int k = 0; k < 2; k++) {
            final int which = k;
            t[k] = new Thread(() -> parsers[which].executeScript(null, roots[which]));
            t[k].setDaemon(true);
            t[k].start();
        }
        for (Thread x : t) x.join(bound * 2);
        for (Thread x : t)
            if (x.isAlive()) return "stuck";
        for (int k = 0; k < 2; k++) {
            parsers[k].close(parsers[k]._nativePtr);
            roots[k].close(roots[k]._nativePtr);
        }
        return "refused " + Cross.refused.get() + " ran " + Cross.ran.get();
    }

    static void drop(Object o) {
        if (o instanceof CAny) ((CAny) o).close(((CAny) o)._nativePtr);
        if (o instanceof CAnyMap) ((CAnyMap) o).close(((CAnyMap) o)._nativePtr);
    }

    // Runs code on vs over and over on a thread of its own until done, keeping the first failure.
    static Thread runner(String code, CVariableSet vs, AtomicBoolean done, String[] failed) {
        Thread t = new Thread(() -> {
            Parser p = new Parser(code, "runs.js", vs);
            p.open(false);
            p.parseScript();
            while (!done.get() && failed[0] == null) {
                Result r = p.executeScript(null, vs);
                if (r == null || !r.ok) failed[0] = "run: " + ScriptEngine.show(r);
                if (r != null) drop(r.value);
            }
            p.close(p._nativePtr);
        });
        // A stuck one must not keep the VM from ending.
        t.setDaemon(true);
        t.start();
        return t;
    }

    // One way two threads reach zem values at once, for about ms milliseconds: runs on one thread,
    // host uses on the other. "ok", or what went wrong ("stuck" when a thread did not end within
    // bound after that).
    public static String sharedAcrossThreads(String how, long ms, long bound) throws InterruptedException {
        Parser.registerPrototype(Sub.class);
        Parser.registerPrototype(Slow.class);
        Parser.registerPrototype(Thrower.class);
        AtomicBoolean done = new AtomicBoolean();
        String[] failed = new String[1];
        long end = System.currentTimeMillis() + ms;
        CVariableSet a = Parser.buildRootVarSet();
        CVariableSet b = Parser.buildRootVarSet();
        String out = "ok";
        Thread t = null;
        if (how.equals("map two roots share")) {
            ScriptEngine.run("var state = {}; state.n = 0;", a, false);
            CAnyMap state = (CAnyMap) a.getVariable("state");
            b.setVariable("state", state);
            t = runner("var i = state.n; state.last = {'v': i, 'w': [i, i]}; state.n = state.n + 1;", b, done, failed);
            while (System.currentTimeMillis() < end && failed[0] == null) {
                String j = state.toJSON();
                if (j == null || !j.startsWith("{")) out = "json " + j;
                drop(state.getAttribute("last"));
                state.size();
            }
            drop(state);
        } else if (how.equals("subset scope")) {
            a.setVariable("x", 1);
            a.setVariable("y", 0);
            b.defineSubSet("cfg", a);
            t = runner("var t = cfg.x + 1; cfg.y = {'t': t, 'u': [t]};", b, done, failed);
            for (int i = 0; System.currentTimeMillis() < end && failed[0] == null; i++) {
                a.setVariable("x", i);
                a.setVariable("y", "s" + i);
                drop(a.getVariable("y"));
            }
        } else if (how.equals("mts define")) {
            Parser.defineMtsString(a, "m", new MultiTypeString(9, "first"));
            t = runner("var s = m + '!'; if (s.length < 2) s = nosuch.x;", a, done, failed);
            for (int i = 0; System.currentTimeMillis() < end && failed[0] == null; i++)
                Parser.defineMtsString(a, "m", new MultiTypeString(9, "text " + i));
        } else if (how.equals("scriptlet calling java")) {
            a.setVariable("x", 0);
            t = new Thread(() -> {
                while (!done.get() && failed[0] == null) {
                    Result r = Strings.expandScriptlet(null, "s", "a<?JS var y = Sub.eval(); ?>b<? x ?>", a, false, false, 0);
                    if (r == null || !r.ok || !r.output.startsWith("ab")) failed[0] = "scriptlet: " + ScriptEngine.show(r);
                    if (r != null) drop(r.value);
                }
            });
            t.setDaemon(true);
            t.start();
            Thread main = runner("x = x + 1;", a, done, failed);
            Thread.sleep(ms);
            done.set(true);
            main.join(bound);
            if (main.isAlive()) out = "stuck";
        } else if (how.equals("read while a script waits in java")) {
            Slow.entered = new CountDownLatch(1);
            Slow.release = new CountDownLatch(1);
            a.setVariable("progress", 0);
            t = new Thread(() -> {
                String r = ScriptEngine.run("progress = 1; Slow.work(6000); progress = 2;", a, false);
                if (!r.startsWith("ok")) failed[0] = r;
            });
            t.setDaemon(true);
            t.start();
            if (!Slow.entered.await(bound, TimeUnit.MILLISECONDS)) {
                out = "never in java";
            } else {
                Object v;
                try {
                    v = a.getVariable("progress");
                } catch (IllegalStateException e) {
                    v = e.getClass().getSimpleName();
                }
                if (!Slow.inside) out = "read only after the java method";
                else if (!"1".equals(String.valueOf(v))) out = "read " + v;
                drop(v);
            }
            Slow.release.countDown();
        } else if (how.equals("read while a java method's exception is told")) {
            Thrower.inMessage = new CountDownLatch(1);
            Thrower.readDone = new CountDownLatch(1);
            Thrower.sawRead = false;
            Thrower.ms = bound;
            b.setVariable("x", 7);
            t = new Thread(() -> ScriptEngine.run("Thrower.fail();", a, false));
            t.setDaemon(true);
            t.start();
            if (!Thrower.inMessage.await(bound, TimeUnit.MILLISECONDS)) {
                out = "no message asked";
            } else {
                Object v = b.getVariable("x");
                Thrower.readDone.countDown();
                t.join(bound);
                if (!Thrower.sawRead) out = "the read waited for the exception's message";
                else if (!"7".equals(String.valueOf(v))) out = "read " + v;
                drop(v);
            }
        }
        done.set(true);
        if (t != null) t.join(bound);
        if (t != null && t.isAlive()) return "stuck";
        if (failed[0] != null) return failed[0];
        a.close(a._nativePtr);
        b.close(b._nativePtr);
        return out;
    }

    // A ring each run writes into a map two roots share, runs taking turns on the roots: the rings
    // alive stay few. The probe comes through the map.
    public static String sharedRingsStayFew(CVariableSet root, int runs) {
        CVariableSet other = Parser.buildRootVarSet();
        String setup = ScriptEngine.run("var state = {}; state.probe = probe;", root, false);
        if (!setup.startsWith("ok")) return "setup " + setup;
        CAnyMap state = (CAnyMap) root.getVariable("state");
        other.setVariable("state", state);
        state.close(state._nativePtr);
        String ring = "var a = {}; a.me = a; a.p = state.probe.fresh; state.r = a;";
        Parser[] p = new Parser[2];
        CVariableSet[] on = {root, other};
        for (int k = 0; k < 2; k++) {
            p[k] = new Parser(ring, "rings.js", on[k]);
            p[k].open(false);
            p[k].parseScript();
        }
        Parser count = new Parser("probe.live", "count.js", root);
        count.open(false);
        count.parse();
        int most = 0;
        for (int i = 0; i < runs; i++) {
            Result r = p[i % 2].executeScript(null, on[i % 2]);
            if (r == null || !r.ok) return "run " + i + ": " + ScriptEngine.show(r);
            drop(r.value);
            if (i % 1000 == 999) {
                Result c = count.executeExpression(null, root);
                CAny v = (CAny) c.value;
                most = Math.max(most, v.getInt32());
                v.close(v._nativePtr);
            }
        }
        for (Parser x : p) x.close(x._nativePtr);
        count.close(count._nativePtr);
        other.close(other._nativePtr);
        ScriptEngine.run("state = null;", root, false);
        return "most " + (most <= 4 ? "few" : String.valueOf(most));
    }

    // Registered as "Told": a Java object whose text and method are its own code, which runs with
    // zem's lock let go of; during, when set, runs inside each text.
    public static class Told {
        public static int objectID = 20046;
        static volatile Runnable during;
        final String name;
        Told(String name) { this.name = name; }
        public static Object make(String name) { return new Told(name); }
        public String toJSON() {
            Runnable r = during;
            if (r != null) r.run();
            return "\"" + name + "\"";
        }
        public Object tell(Object x) { return name + ":" + x; }
    }

    // Sets up a and b for the scripts below: Java objects o and f, a text s, a map shared by both
    // roots and an array arr.
    static String setUpTold(CVariableSet a, CVariableSet b) {
        Parser.registerPrototype(Told.class);
        Told.during = null;
        String r = ScriptEngine.run("var o = Told.make('o'); var s = 'a text long enough to be on the heap';"
                + " var shared = {}; shared.a = o; shared.b = 'bee'; shared.n = {'c': Told.make('c'), 'd': [o, 1]};"
                + " var arr = [o, 'x', shared.n, 2];", a, false);
        if (!r.startsWith("ok")) return "setup " + r;
        Object shared = a.getVariable("shared");
        b.setVariable("shared", shared);
        drop(shared);
        return null;
    }

    // A run reads a value, lets zem's lock go for a Java object's text, and uses what it read after:
    // meanwhile the text itself changes what the run read (a variable set through its scope, a map's
    // entries replaced by a run on the other root). "ok", or the first text that shows what was read
    // was not held or read afresh.
    public static String letGoRows(String how, CVariableSet a, CVariableSet b, int rounds) {
        String setup = setUpTold(a, b);
        if (setup != null) return setup;
        String code;
        Parser other = null;
        final int[] n = {0};
        if (how.equals("obj + s")) {
            code = "var t = o + s;";
            Told.during = () -> a.setVariable("s", "the text set while o told, number " + (++n[0]));
        } else {
            other = new Parser("shared.b = 'bee ' + shared.b.length; shared.a = Told.make('a');"
                    + " shared.n = {'c': Told.make('c'), 'd': [1, 2]};", "other.js", b);
            other.open(false);
            other.parseScript();
            final Parser o = other;
            Told.during = () -> {
                Result r = o.executeScript(null, b);
                if (r != null) drop(r.value);
            };
            code = how.equals("stringify") ? "var t = JSON.stringify(shared);" : "var t = '' + shared;";
        }
        Parser p = new Parser(code, "letgo.js", a);
        p.open(false);
        p.parseScript();
        String out = "ok";
        for (int i = 0; i < rounds && out.equals("ok"); i++) {
            String before = "\"o\"" + String.valueOf(a.getVariable("s"));
            Result r = p.executeScript(null, a);
            if (r == null || !r.ok) {
                out = "run " + ScriptEngine.show(r);
                break;
            }
            drop(r.value);
            String t = String.valueOf(a.getVariable("t"));
            String after = "\"o\"" + String.valueOf(a.getVariable("s"));
            if (how.equals("obj + s")) {
                if (!t.equals(before) && !t.equals(after)) out = "text " + t;
            } else if (!t.startsWith("{") || t.contains("null")) {
                out = "text " + t;
            }
        }
        Told.during = null;
        p.close(p._nativePtr);
        if (other != null) other.close(other._nativePtr);
        return out;
    }

    // Runs on a that refill shared with Java objects and turn it into text, while the native test's
    // adversary empties or rebuilds it at every let-go: no text reads a Java object as null.
    public static String javaObjectsReplacedAtTheLetGo(CVariableSet a, CVariableSet b, int rounds) {
        String setup = setUpTold(a, b);
        if (setup != null) return setup;
        Parser p = new Parser("shared.a = Told.make('a'); shared.c = Told.make('c'); var t = '' + shared;"
                + " var u = JSON.stringify(shared);", "walk.js", a);
        p.open(false);
        p.parseScript();
        String out = "ok";
        for (int i = 0; i < rounds && out.equals("ok"); i++) {
            Result r = p.executeScript(null, a);
            if (r == null || !r.ok) {
                out = "run " + ScriptEngine.show(r);
                break;
            }
            drop(r.value);
            for (String v : new String[] {"t", "u"}) {
                String t = String.valueOf(a.getVariable(v));
                if (t.contains("null")) out = v + " " + t;
            }
        }
        p.close(p._nativePtr);
        return out;
    }

    // Scripts that use Java objects in every way a value becomes text or an argument: their outputs,
    // one line each.
    public static String scriptsWithJavaObjects(CVariableSet a, CVariableSet b) {
        String setup = setUpTold(a, b);
        if (setup != null) return setup;
        String[] scripts = {
            "o + s", "s + o + s + o", "'' + shared", "JSON.stringify(shared)", "JSON.stringify(arr)",
            "shared.toString() + '|' + arr.toString()", "arr.join('-')", "o.tell(s) + s",
            "[o, s, shared] + s", "(o + '' == s) + '|' + (s == '' + o)", "o.tell(s + shared.b) + o",
        };
        StringBuilder out = new StringBuilder();
        for (String code : scripts) {
            ScriptEngine.run("var t = " + code + ";", a, false);
            out.append(String.valueOf(a.getVariable("t"))).append("\n");
        }
        String loop = ScriptEngine.run("var t = ''; for (var i = 0; i < arr.length; i++) { t = t + i + ':' + arr[i] + ';'; }"
                + " shared.z = o + s; t = t + shared.z;", a, false);
        out.append(loop.startsWith("ok") ? String.valueOf(a.getVariable("t")) : loop).append("\n");
        return out.toString();
    }

    // A request at a time, each on a fresh root that shares one map with the long-lived root cfg, or
    // uses cfg as its subset; each run leaves a ring there that the next replaces. The rings alive
    // stay few; the probe comes through cfg.
    public static String requestRootsLeaveRings(CVariableSet cfg, int requests, boolean subset) {
        String setup = ScriptEngine.run("var state = {}; state.probe = probe; var last = null;", cfg, false);
        if (!setup.startsWith("ok")) return "setup " + setup;
        CAnyMap state = (CAnyMap) cfg.getVariable("state");
        String ring = subset ? "cfg.last = {}; cfg.last.me = cfg.last; cfg.last.a = [1, 2, 3]; cfg.last.p = cfg.probe.fresh;"
                             : "state.last = {}; state.last.me = state.last; state.last.a = [1, 2, 3]; state.last.p = state.probe.fresh;";
        Parser count = new Parser("probe.live", "count.js", cfg);
        count.open(false);
        count.parse();
        int most = 0;
        String out = null;
        for (int i = 0; i < requests && out == null; i++) {
            CVariableSet request = Parser.buildRootVarSet();
            if (subset) request.defineSubSet("cfg", cfg);
            else request.setVariable("state", state);
            String r = ScriptEngine.run(ring, request, false);
            if (!r.startsWith("ok")) out = "request " + i + ": " + r;
            request.close(request._nativePtr);
            if (i % 1000 == 999) {
                Result c = count.executeExpression(null, cfg);
                CAny v = (CAny) c.value;
                most = Math.max(most, v.getInt32());
                v.close(v._nativePtr);
            }
        }
        count.close(count._nativePtr);
        state.close(state._nativePtr);
        ScriptEngine.run("state = null; last = null;", cfg, false);
        if (out != null) return out;
        return "most " + (most <= 8 ? "few" : String.valueOf(most));
    }
}
