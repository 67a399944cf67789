package com.drel.qibrane;

public class DirectoryException extends Exception {
    private final int errorCode;
    public DirectoryException(int code) { errorCode = code; }
    public DirectoryException(int code, String message) { super(message); errorCode = code; }
    public int getErrorCode() { return errorCode; }
}
