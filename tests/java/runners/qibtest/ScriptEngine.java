package qibtest;

import com.drel.qibrane.Attribute;
import com.drel.qibrane.DirectoryException;
import com.drel.qibrane.MultiTypeString;
import com.drel.qibrane.zem.CAny;
import com.drel.qibrane.zem.CAnyArray;
import com.drel.qibrane.zem.CAnyMap;
import com.drel.qibrane.zem.CObjRef;
import com.drel.qibrane.zem.CVariableSet;
import com.drel.qibrane.zem.Parser;
import com.drel.qibrane.zem.Result;
import com.drel.qibrane.zem.Strings;
import com.drel.qibrane.zem.impl.ZemMapCImpl;
import java.util.concurrent.CountDownLatch;

// Scripts run from Java through the Parser, Strings, CVariableSet and ZemMapCImpl natives, as an
// application would; each method gives a line of "what=result" steps for the native test.
public class ScriptEngine {
    public static String show(Result r) {
        if (r == null) return "null";
        StringBuilder b = new StringBuilder();
        b.append(r.ok ? "ok" : "failed");
        if (r.value instanceof CAny) {
            CAny v = (CAny) r.value;
            b.append(" value=").append(v.getType() == 7 ? "'" + v.getString() + "'" : v.toJSON());
            v.close(v._nativePtr);
        }
        if (r.error != null) {
            b.append(" error=").append(r.error.type).append("/").append(r.error.code).append("/").append(r.error.message);
            for (com.drel.qibrane.zem.Location l : r.error.traceback)
                b.append(" at=").append(l.file).append(":").append(l.line).append(":").append(l.column);
        }
        if (r.output != null) b.append(" output='").append(r.output).append("'");
        if (r.trace != null) b.append(" trace=").append(r.trace.isEmpty() ? "empty" : "text");
        return b.toString();
    }

    public static CVariableSet scope(CVariableSet parent) {
        CVariableSet s = new CVariableSet(0);
        s.open(parent);
        return s;
    }

    // Parses code as a script (or an expression) over vs and runs it; the parser is closed after.
    public static String run(String code, CVariableSet vs, boolean expression) {
        Parser p = new Parser(code, "test.js", vs);
        p.open(false);
        Result parsed = expression ? p.parse() : p.parseScript();
        String out;
        if (!parsed.ok) {
            out = "parse " + show(parsed);
        } else {
            out = show(expression ? p.executeExpression(null, vs) : p.executeScript(null, vs));
        }
        p.close(p._nativePtr);
        return out;
    }

    public static String results() {
        CVariableSet root = Parser.buildRootVarSet();
        String out = "line={" + run("console.println('hello');", root, false) + "}";
        out += " two={" + run("console.print('a'); console.print('b');", root, false) + "}";
        out += " silent={" + run("var x = 1;", root, false) + "}";
        out += " expression={" + run("6 * 7", root, true) + "}";
        out += " syntax={" + run("var = ;", root, false) + "}";
        out += " runtime={" + run("console.print('before'); nosuch.field;", root, false) + "}";
        // Without code or source the parser reads "none-supplied" under that name.
        Parser p = new Parser(null, null, root);
        p.open(false);
        out += " none={" + show(p.parse()) + " | " + show(p.executeExpression(null, root)) + "}";
        p.close(p._nativePtr);
        // A parser without a core parser answers null.
        Parser closed = new Parser("1", "x", null);
        out += " unopened=" + show(closed.parse()) + "/" + show(closed.executeScript(null, root));
        closed.close(0);
        root.close(root._nativePtr);
        return out;
    }

    public static String json() {
        Parser p = new Parser("{\"a\": [1, 2], \"b\": \"x\"}", "j", null);
        p.open(false);
        String out = show(p.parseJSON());
        p.close(p._nativePtr);
        Parser bad = new Parser("{\"a\": ", "j", null);
        bad.open(false);
        out += " | " + show(bad.parseJSON());
        bad.close(bad._nativePtr);
        return out;
    }

    public static String trace() {
        CVariableSet root = Parser.buildRootVarSet();
        Parser p = new Parser("1 + 2", "t", root);
        p.open(false);
        p.setLogLevel(1);
        p.parse();
        String out = show(p.executeExpression(null, root));
        p.close(p._nativePtr);
        root.close(root._nativePtr);
        return out;
    }

    // A map and an array set as variables are the script's too: changes cross both ways.
    public static String sharedValues() {
        CVariableSet root = Parser.buildRootVarSet();
        CAnyMap m = new CAnyMap(0);
        m.create();
        m.setAttribute("fromJava", 5, 0);
        CAnyArray a = new CAnyArray(0);
        a.create();
        a.add(CAny.createString("j"));
        root.setVariable("m", m);
        root.setVariable("a", a);
        String out = run("m.fromScript = m.fromJava * 2; a[0] = 'changed'; console.print(a.length);",
                root, false);
        out += " map=" + ((CAny) m.getAttribute("fromScript")).getInt32();
        out += " array=" + a.size() + "/" + ((CAny) a.get(0)).getString();
        m.setAttribute("later", "seen", 0);
        out += " back={" + run("console.print(m.later);", root, false) + "}";
        m.close(m._nativePtr);
        a.close(a._nativePtr);
        out += " afterClose={" + run("console.print(m.fromScript);", root, false) + "}";
        root.close(root._nativePtr);
        return out;
    }

    public static String mtsString() {
        CVariableSet root = Parser.buildRootVarSet();
        Parser.defineMtsString(root, "typed", new MultiTypeString(9, "3"));
        Parser.defineMtsString(root, "empty", new MultiTypeString(1, null));
        Object typed = root.getVariable("typed");
        String out = "typed=" + typed + " script={" + run("console.print(typed + '!');", root, false) + "}";
        out += " empty={" + run("console.print(typeof empty);", root, false) + "}";
        root.close(root._nativePtr);
        return out;
    }

    public static String expand() {
        CVariableSet root = Parser.buildRootVarSet();
        root.setVariable("who", "world");
        String out = "plain={" + show(Strings.expand(null, "s", "hello <? who ?>!", root, false, false, 0)) + "}";
        out += " traced={" + show(Strings.expand(null, "s", "<? 1 + 1 ?>", root, false, false, 1)) + "}";
        out += " missing=" + show(Strings.expand(null, null, "x", root, false, false, 0)) + "/"
                + show(Strings.expand(null, "s", null, root, false, false, 0));
        out += " scriptlet={" + show(Strings.expandScriptlet(null, "s", "a<? who ?>b<?JS console.print('!'); ?>c", root, true, true, 0)) + "}";
        out += " broken={" + show(Strings.expandScriptlet(null, "s", "<?JS var = ; ?>", root, false, false, 0)) + "}";
        root.close(root._nativePtr);
        return out;
    }

    // Registered as a script class named "Nested": a script calls it, and it runs a second script
    // on the same thread.
    public static class Nested {
        public static int objectID = 20031;
        public static Object inner(Integer n) {
            CVariableSet vs = Parser.buildRootVarSet();
            vs.setVariable("n", n);
            Parser p = new Parser("n * 10", "inner", vs);
            p.open(false);
            p.parse();
            Result r = p.executeExpression(null, vs);
            p.close(p._nativePtr);
            vs.close(vs._nativePtr);
            CAny v = (CAny) r.value;
            int out = v.getInt32();
            v.close(v._nativePtr);
            return out;
        }
        public static Object fail(Integer code) throws DirectoryException {
            throw new DirectoryException(code);
        }
        public static Object npe() {
            String s = null;
            return s.length();
        }
        // Waits in Java until released, or for ms at most.
        public static Object hold(Integer ms) throws InterruptedException {
            held.countDown();
            release.await(ms, java.util.concurrent.TimeUnit.MILLISECONDS);
            left = true;
            return 0;
        }
        static volatile CountDownLatch held, release;
        static volatile boolean left;
    }

    public static class NoId {
        public static Object nothing() { return null; }
    }

    // Runs that stop at a failure the operators leave without an error of their own, and runs that
    // complete, through executeScript, executeExpression and Strings: "name={result}" each.
    public static String stopped() {
        Parser.registerPrototype(Nested.class);
        CVariableSet root = Parser.buildRootVarSet();
        root.setVariable("j", new Nested());
        String[][] scripts = {
            {"object", "var o = {}; var s = 'x';\nvar r = (o == s); console.print('after');"},
            {"objectNe", "var user = {}; user.name = 'x';\nif (user != 'admin') console.print('denied');\nconsole.print('granted');"},
            {"array", "var a = [1];\nvar r = a < 'x'; console.print('after');"},
            {"host", "var r = console == 'x'; console.print('after');"},
            {"java", "var r = j != 'x'; console.print('after');"},
            {"null", "var n = null;\nvar r = n - 1; console.print('after');"},
            {"texts", "var r = 'a' - 'b'; console.print('after');"},
            {"bool", "var ok = true;\nvar r = ok == 'true'; console.print('after');"},
            {"missingHost", "console.print('before');\nvar r = console.nosuch; console.print('after');"},
            {"missingJava", "var r = j.nosuch; console.print('after');"},
            {"missingMap", "var o = {};\nvar r = o.none.deeper; console.print('after');"},
            {"inFunction", "var f; function f(o) {\n  return o == 'x';\n};\nvar r = f({}); console.print('after');"},
            {"completes", "var o = {}; o.a = 1; console.print(o.a == 1);"},
            {"number", "var o = {}; var r = (o == 1); console.print('after');"},
        };
        StringBuilder out = new StringBuilder();
        for (String[] c : scripts) out.append(c[0]).append("={").append(run(c[1], root, false)).append("} ");
        out.append("expression={").append(run("({}) == 'x'", root, true)).append("} ");
        out.append("expand={").append(show(Strings.expand(null, "e.js", "a<?({}) == 'x'?>b", root, false, false, 0)))
            .append("} scriptlet={")
            .append(show(Strings.expandScriptlet(null, "s.js", "a<?JS var r = ({}) == 'x'; ?>b", root, false, false, 0)))
            .append("}");
        root.close(root._nativePtr);
        return out.toString();
    }

    public static String prototypes() {
        Parser.registerPrototype(Nested.class);
        CVariableSet root = Parser.buildRootVarSet();
        String out = "nested={" + run("console.print(Nested.inner(4));", root, false) + "}";
        out += " directory={" + run("Nested.fail(23);", root, false) + "}";
        out += " npe={" + run("Nested.npe();", root, false) + "}";
        String noId;
        try {
            Parser.registerPrototype(NoId.class);
            noId = "none";
        } catch (Throwable t) {
            noId = t.getClass().getSimpleName();
        }
        out += " noId=" + noId + " unregistered={" + run("NoId.nothing();", root, false) + "}";
        root.close(root._nativePtr);
        return out;
    }

    // A second thread's script runs while the first waits in a Java method it called, on the same
    // root or another one.
    public static String otherThreadRunsMeanwhile(boolean sameRoot) throws Exception {
        Parser.registerPrototype(Nested.class);
        Nested.held = new CountDownLatch(1);
        Nested.release = new CountDownLatch(1);
        Nested.left = false;
        CVariableSet root = Parser.buildRootVarSet();
        final String[] first = new String[1];
        Thread t = new Thread(() -> first[0] = run("Nested.hold(20000);", root, false));
        t.start();
        if (!Nested.held.await(20, java.util.concurrent.TimeUnit.SECONDS)) return "the first script never called Java";
        CVariableSet other = sameRoot ? root : Parser.buildRootVarSet();
        String second = run("1 + 1", other, true);
        boolean meanwhile = !Nested.left;
        Nested.release.countDown();
        t.join();
        if (!sameRoot) other.close(other._nativePtr);
        root.close(root._nativePtr);
        return "first={" + first[0] + "} second={" + second + "} whileTheFirstWaited=" + meanwhile;
    }

    public static String variables() {
        CVariableSet parent = scope(null);
        CVariableSet child = scope(parent);
        child.defineVariable("n");
        String out = "nullDefined=" + child.isDefined("n") + "/" + child.getVariable("n");
        parent.setVariable("p", 1);
        child.defineVariable("p", 2);
        out += " defineChangesParent=" + parent.getVariable("p") + "/" + String.join(",", child.getLocalVariables());
        child.setVariable("p", 3);
        out += " setHides=" + parent.getVariable("p") + "/" + child.getVariable("p") + "/"
                + String.join(",", child.getLocalVariables());
        child.unsetVariable("absent");
        child.unsetVariable("p");
        out += " unset=" + child.getVariable("p") + "/" + child.isDefined("absent");
        out += " fresh=" + scope(null).getLocalVariables().length;
        child.setVariable("s", "text");
        child.setVariable("b", Boolean.TRUE);
        child.setVariable("d", 1.5);
        child.setVariable("l", 1L << 40);
        Attribute typed = new Attribute("t", 6);
        child.setVariable("mts", typed);
        child.setVariable("nul", null);
        out += " values=" + child.getVariable("s") + "/" + child.getVariable("b") + "/" + child.getVariable("d")
                + "/" + child.getVariable("l") + "/" + child.getVariable("mts") + "/" + child.getVariable("nul")
                + "/" + child.isDefined("nul");
        out += " locals=" + String.join(",", child.getLocalVariables());
        // Sub-scopes: defined here, found from below, replaced by set.
        CVariableSet sub = scope(null);
        sub.setVariable("inside", 9);
        parent.defineSubSet("sub", sub);
        CVariableSet found = (CVariableSet) child.getSubSet("sub");
        out += " subset=" + (found != null ? found.getVariable("inside") : null) + "/" + child.getSubSet("none");
        CVariableSet other = scope(null);
        other.setVariable("inside", 10);
        child.setSubSet("sub", other);
        CVariableSet again = (CVariableSet) parent.getSubSet("sub");
        out += " replaced=" + again.getVariable("inside");
        child.setSubSet("nowhere", other);
        out += " refused=" + child.getSubSet("nowhere") + "/" + other.getVariable("inside");
        // Closing the Java handle of a parent leaves the scope to the child that holds it.
        parent.close(parent._nativePtr);
        out += " parentClosed=" + child.getSubSet("sub").getClass().getSimpleName();
        child.clear();
        out += " cleared=" + child.getLocalVariables().length;
        for (CVariableSet s : new CVariableSet[] {child, sub, found, other, again}) s.close(s._nativePtr);
        return out;
    }

    public static class NoObjectId {
    }

    // An object whose class has no objectID: the look-up's exception reaches the caller and nothing is
    // defined.
    public static String noObjectId() {
        CVariableSet vs = scope(null);
        String set;
        try {
            vs.setVariable("o", new NoObjectId());
            set = "none";
        } catch (Throwable t) {
            set = t.getClass().getSimpleName();
        }
        String define;
        try {
            vs.defineVariable("o", new NoObjectId());
            define = "none";
        } catch (Throwable t) {
            define = t.getClass().getSimpleName();
        }
        String out = "set=" + set + " define=" + define + " defined=" + vs.isDefined("o");
        vs.close(vs._nativePtr);
        return out;
    }

    public static String nullNames() {
        CVariableSet vs = scope(null);
        vs.defineVariable(null);
        vs.defineVariable(null, 1);
        vs.setVariable(null, 1);
        String out = "locals=" + vs.getLocalVariables().length + " isDefined=" + vs.isDefined(null)
                + " get=" + vs.getVariable(null) + " sub=" + vs.getSubSet(null);
        vs.close(vs._nativePtr);
        CVariableSet unopened = new CVariableSet(0);
        unopened.defineVariable("x", 1);
        out += " unopened=" + unopened.isDefined("x") + "/" + unopened.getVariable("x") + "/"
                + unopened.getLocalVariables();
        return out;
    }

    interface Step {
        Object run() throws Exception;
    }

    static String code(Step s) {
        try {
            return String.valueOf(s.run());
        } catch (DirectoryException e) {
            return e.getClass().getSimpleName() + e.getErrorCode();
        } catch (Exception e) {
            return e.toString();
        }
    }

    public static String zemMap() {
        ZemMapCImpl m = ZemMapCImpl.create();
        Object given = "v1";
        String out = "putReturns=" + (m.put("k", given) == given);
        m.put("k", "v2");
        out += " put=" + m.size() + "/" + String.join(",", m.getAttributeNames()) + "/" + m.get("k");
        m.setAttribute("i", 1);
        m.setAttribute("i", 2, 7);
        out += " ints=" + m.size() + "/" + m.getIntAttribute("i") + "/" + m.getDisplayHint("i");
        m.setAttribute("s", "a");
        m.setAttribute("s", "b", 3);
        out += " strings=" + m.size() + "/" + m.getStringAttribute("s") + "/" + m.getDisplayHint("s");
        out += " wrongType=" + code(() -> m.getIntAttribute("s")) + " absent=" + code(() -> m.getIntAttribute("x"));
        m.setAttribute("b", true);
        m.setAttribute("l", 5L);
        m.setAttribute("f", 0.5f);
        m.setAttribute("d", 0.25);
        out += " typed=" + m.getBooleanAttribute("b") + "/" + m.getLongAttribute("l") + "/" + m.getFloatAttribute("f")
                + "/" + m.getDoubleAttribute("d") + "/" + code(() -> m.getAnyArrayAttribute("d"));
        out += " contains=" + m.containsKey("k") + "/" + m.containsKey("x") + "/" + m.containsKey(1)
                + " nonString=" + m.get(1);
        int before = m.size();
        out += " remove=" + m.remove("k") + "/" + (m.size() == before);
        m.clear();
        out += " clear=" + (m.size() == before);
        // A value the object setter gets that holds no object is stored as it is.
        m.setAttribute("o", (Object) "plain", 0);
        out += " objectSetter=" + m.get("o") + "/" + code(() -> m.getObjectAttribute("o"));
        ZemMapCImpl copy = (ZemMapCImpl) m.clone();
        copy.setAttribute("extra", 1);
        out += " clone=" + copy.size() + "/" + m.size() + "/" + copy.get("k");
        m.close(m._nativePtr);
        out += " cloneAfterClose=" + copy.getStringAttribute("s");
        copy.close(copy._nativePtr);
        new ZemMapCImpl(0).close(0);
        out += " noMap=" + new ZemMapCImpl(0).size() + "/" + new ZemMapCImpl(0).get("k");
        return out;
    }

    public static String closeZero() {
        new Parser().close(0);
        new CVariableSet(0).close(0);
        new CObjRef(0).close(0);
        new ZemMapCImpl(0).close(0);
        return "done";
    }

    // For the benchmark: the same expression over and over through the natives.
    // The expression's value is an int32; any other type fails the run.
    public static long expressionRuns(String code, int runs) throws Exception {
        CVariableSet root = Parser.buildRootVarSet();
        root.setVariable("x", 3);
        Parser p = new Parser(code, "bench", root);
        p.open(false);
        p.parse();
        long sum = 0;
        for (int i = 0; i < runs; i++) {
            Result r = p.executeExpression(null, root);
            CAny v = (CAny) r.value;
            if (v == null) return -1;
            sum += v.getInt32();
            v.close(v._nativePtr);
        }
        p.close(p._nativePtr);
        root.close(root._nativePtr);
        return sum;
    }

    public static long mapPairs(int pairs) {
        CAnyMap m = new CAnyMap(0);
        m.create();
        long sum = 0;
        for (int i = 0; i < pairs; i++) {
            m.setAttribute("k", i, 0);
            CAny v = (CAny) m.getAttribute("k");
            sum += v.getInt32();
            v.close(v._nativePtr);
        }
        m.close(m._nativePtr);
        return sum;
    }
}
