package com.drel.qibrane.zem;

public class Location {
    public final String file;
    public final String function;
    public final int line;
    public final int column;
    public Location(String file, String function, int line, int column) { this.file = file; this.function = function; this.line = line; this.column = column; }
}
