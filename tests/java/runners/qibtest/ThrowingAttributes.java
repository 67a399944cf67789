package qibtest;

// Its second value cannot be read: the copy into the core must not stop half way as a success.
public class ThrowingAttributes extends com.drel.qibrane.Attributes {
    public ThrowingAttributes() {
        setAttribute("a", new com.drel.qibrane.Attribute(1), 0);
        setAttribute("b", new com.drel.qibrane.Attribute(2), 0);
    }
    public com.drel.qibrane.Any getAttribute(String name) {
        if (name.equals("b")) throw new IllegalStateException("no value for b");
        return super.getAttribute(name);
    }
}
