package com.drel.qibrane;

// The object stream the binding reads serialized values with; the binding finds it by name, so it
// needs no public access. It resolves classes through the application's loader: a stream read from
// a native thread has no Java caller whose loader the default resolution could use.
class SpecialObjectInputStream extends java.io.ObjectInputStream {
    public SpecialObjectInputStream(java.io.ByteArrayInputStream in) throws java.io.IOException { super(in); }

    protected Class<?> resolveClass(java.io.ObjectStreamClass desc)
            throws java.io.IOException, ClassNotFoundException {
        ClassLoader l = Thread.currentThread().getContextClassLoader();
        if (l == null) l = SpecialObjectInputStream.class.getClassLoader();
        try {
            return Class.forName(desc.getName(), false, l);
        } catch (ClassNotFoundException e) {
            return super.resolveClass(desc);
        }
    }
}
