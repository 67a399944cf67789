package com.drel.qibrane;

public class Acl {
    private String encodedAcl;
    public Acl() {}
    public Acl(String text) { encodedAcl = text; }
    public String getEncodedAcl() { return encodedAcl; }
    public String toString() { return "acl:" + encodedAcl; }
}
