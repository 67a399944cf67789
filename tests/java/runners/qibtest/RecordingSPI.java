package qibtest;

import com.drel.qibrane.*;

// A Java provider that answers by the class of the name entry it is asked about and records, per call,
// the thread and whether its own class loader was the thread's context loader.
public class RecordingSPI implements DirectorySPI {
    public static final StringBuilder calls = new StringBuilder();
    public static volatile String lastThread;
    public static volatile boolean loaderSet;
    public static volatile boolean hadPrincipal;
    // The filter of the latest search, kept past it as a careless provider would.
    public static volatile SearchHelper keptFilter;

    private synchronized void note(String call) {
        lastThread = Thread.currentThread().getName();
        loaderSet = Thread.currentThread().getContextClassLoader() == getClass().getClassLoader();
        synchronized (calls) {
            if (calls.length() > 0) calls.append(',');
            calls.append(call);
        }
    }

    public static boolean keptFilterMatches(String c) {
        SearchHelper f = keptFilter;
        return f != null && f.classMatches(c);
    }

    public static String calls() {
        synchronized (calls) { return calls.toString(); }
    }

    // The interface declares no checked exception; a provider throws one anyway.
    @SuppressWarnings("unchecked")
    static <T extends Throwable> void sneak(Throwable t) throws T {
        throw (T) t;
    }

    // Entries the search of class "many" appends.
    public static final int MANY = 20000;

    public static void reset() {
        synchronized (calls) { calls.setLength(0); }
    }

    public DirectoryObject resolve(Principal principal, DirectoryObject parent, DirNameEntry entry) {
        String c = entry.getClassname();
        note("resolve:" + c);
        hadPrincipal = principal != null;
        if (c.equals("missing")) return null;
        if (c.equals("boom")) throw new IllegalStateException("resolve failed");
        if (c.equals("keyonly")) return new DirectoryObject("G-keyonly", null);
        return new DirectoryObject("G-java", "id-" + c);
    }

    public void search(Principal principal, SearchHelper filter, DirectoryObject parent, DirNameEntry entry,
                       DirectoryEnumeration out) {
        note("search:" + parent.getObjectId());
        keptFilter = filter;
        if (entry.getClassname().equals("selfmap")) {
            DirNameEntry e = new DirNameEntry();
            e.setClassname("selfmap");
            try {
                out.append(e, (Attributes) Hostile.selfMap(), null);
                note("appended");
            } catch (Exception x) {
                // The native throws the DirectoryException that append does not declare.
                note("append:" + (x instanceof DirectoryException ? ((DirectoryException) x).getErrorCode() : x));
            }
            return;
        }
        if (entry.getClassname().equals("many")) {
            // Appended from the threads of a parallel stream, as a provider may.
            java.util.stream.IntStream.range(0, MANY).parallel().forEach(i -> {
                DirNameEntry e = new DirNameEntry();
                e.setClassname("many");
                out.append(e, new Attributes(), null);
            });
            return;
        }
        for (String c : new String[] {"file", "dir", "file"}) {
            DirNameEntry e = new DirNameEntry();
            e.setClassname(c);
            if (filter.classMatches(c)) out.append(e, new Attributes(), null);
        }
    }

    public Object execute(Principal principal, DirectoryObject target, String operation, Object[] args) {
        note("execute:" + operation + ":" + args.length);
        if (operation.equals("sum")) {
            int s = 0;
            for (Object a : args) s += (Integer) a;
            return s;
        }
        if (operation.equals("denied")) {
            DirectoryException e = new DirectoryException(23, "not for you");
            e.setUserMessageKey("key.denied");
            RecordingSPI.<RuntimeException>sneak(e);
        }
        if (operation.equals("illegal")) throw new IllegalArgumentException("bad argument");
        return null;
    }

    public Attributes getAttributes(Principal principal, DirectoryObject target) {
        note("getAttributes:" + target.getObjectId());
        if ("id-selfmap".equals(target.getObjectId())) return (Attributes) Hostile.selfMap();
        return new Attributes();
    }

    public Acl getAcl(Principal principal, DirectoryObject target) {
        note("getAcl:" + target.getObjectId());
        return new Acl("owner:rw");
    }
}
