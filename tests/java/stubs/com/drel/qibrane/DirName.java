package com.drel.qibrane;

public class DirName {
    private final java.util.ArrayList<DirNameEntry> entries = new java.util.ArrayList<>();
    private boolean leadingSlash, domainLeadingSlash;
    // The text form a name was made from, given back by toString for the natives to parse.
    private String text;
    public DirName() {}
    public DirName(String text) { this.text = text; }
    public static native DirName createFromString(String text) throws DirectoryException;
    public void append(DirNameEntry e) { entries.add(e); }
    public void setLeadingSlash(boolean b) { leadingSlash = b; }
    public void setDomainLeadingSlash(boolean b) { domainLeadingSlash = b; }
    public String toString() {
        if (text != null) return text;
        StringBuilder b = new StringBuilder();
        b.append(leadingSlash ? "L" : "-").append(domainLeadingSlash ? "D" : "-");
        for (DirNameEntry e : entries) b.append(" ").append(e);
        return b.toString();
    }
}
