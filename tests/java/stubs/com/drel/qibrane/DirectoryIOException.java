package com.drel.qibrane;

public class DirectoryIOException extends com.drel.qibrane.DirectoryException {
    public DirectoryIOException(int code, String message) { super(code, message); }
}
