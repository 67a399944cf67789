package qibtest;

// Serializable but outside the packages the serialization filter admits by default.
public class Outsider implements java.io.Serializable {
    private static final long serialVersionUID = 1L;
    public int n = 5;
}
