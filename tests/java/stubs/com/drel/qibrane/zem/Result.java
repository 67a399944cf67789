package com.drel.qibrane.zem;

public class Result {
    public final boolean ok;
    public final com.drel.qibrane.Any value;
    public final Error error;
    public final String output;
    public final String trace;
    public Result(boolean ok, com.drel.qibrane.Any value, Error error, String output, String trace) { this.ok = ok; this.value = value; this.error = error; this.output = output; this.trace = trace; }
}
