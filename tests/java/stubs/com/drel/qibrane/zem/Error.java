package com.drel.qibrane.zem;

public class Error {
    public final int type;
    public final int code;
    public final String message;
    public final Location[] traceback;
    public Error(int type, int code, String message, Location[] traceback) { this.type = type; this.code = code; this.message = message; this.traceback = traceback; }
}
