package com.drel.qibrane;

public class Acl {
    private String encodedAcl;
    public Acl() {}
    public String getEncodedAcl() { return encodedAcl; }
}
