package com.drel.qibrane.zem;

public class Parser {
    public long _nativePtr;
    public long _nativePtrTraceout;
    public long _nativePtrStdout;
    public String code;
    public String source;
    public AbstractVariableSet vs;
    public Parser() {}
    public Parser(String code, String source, AbstractVariableSet vs) { this.code = code; this.source = source; this.vs = vs; }
    public native com.drel.qibrane.zem.Result parse();
    public native com.drel.qibrane.zem.Result parseScript();
    public native com.drel.qibrane.zem.Result executeScript(com.drel.qibrane.Principal a0, com.drel.qibrane.zem.AbstractVariableSet a1);
    public native com.drel.qibrane.zem.Result executeExpression(com.drel.qibrane.Principal a0, com.drel.qibrane.zem.AbstractVariableSet a1);
    public native void close(long a0);
    public native void open(boolean a0);
    public static native com.drel.qibrane.zem.CVariableSet buildRootVarSet();
    public native com.drel.qibrane.zem.Result parseJSON();
    // Scripts may call the public members of a registered class. Such a member runs with zem's lock
    // let go of and may use any handle or run any script, but never waits for a run of the parser
    // whose script called it (on another thread, say): that run waits for this one, and no check
    // can see a wait made in Java, so both would wait for good.
    public static native void registerPrototype(java.lang.Class a0);
    public static native void defineMtsString(com.drel.qibrane.zem.AbstractVariableSet a0, java.lang.String a1, com.drel.qibrane.MultiTypeString a2);
    public native void setLogLevel(int a0);

    // Runs a member a script called on a Java object, or a static member of a registered class.
    public static Object callHelper(Object target, com.drel.qibrane.Principal who, String member, Object[] args)
            throws Exception {
        boolean statics = target instanceof Class;
        Class<?> c = statics ? (Class<?>) target : target.getClass();
        for (java.lang.reflect.Method m : c.getMethods()) {
            if (m.getName().equals(member) && m.getParameterCount() == args.length
                    && java.lang.reflect.Modifier.isStatic(m.getModifiers()) == statics)
                return m.invoke(statics ? null : target, args);
        }
        throw new NoSuchMethodException(member);
    }
}
